#include "quarndb_data_methods.hpp"

#include <utility>

#include "entry.hpp"
#include "export_conversion.hpp"
#include "import_conversion.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"

namespace quarndb::py::data_methods {
namespace {

constexpr Signature kGetStatisticsSignature{"QuarnDB.get_statistics()", {}};
PyRef get_statistics(const QuarnDB& db) {
  const DatabaseStatistics statistics = db.get_statistics();
  return new_dict({
      {"vector_count", new_int(statistics.vector_count)},
      {"relationship_count", new_int(statistics.relationship_count)},
      {"dimension", statistics.dimension ? new_int(*statistics.dimension) : none()},
  });
}

constexpr Signature kExportDataSignature{"QuarnDB.export_data()", {}};
PyRef export_data(const QuarnDB& db) { return export_snapshot_to_py(db.export_snapshot()); }

constexpr Param kImportParams[] = {{"data", ArgKind::Dict, Omitted::Required}};
constexpr Signature kImportSignature{"QuarnDB.import_data()", kImportParams};

// The whole dict is read before the import starts, so a value that fails to convert, or a
// malformed record, leaves the database untouched.
PyRef import_data(const QuarnDB& db, const BoundArgs& args) {
  Result<ImportDocument> document = py_dict_to_import_document(args.get<DictArg>(0).dict.get());
  if (!document) raise_core_error("Import failed: ", document.error());
  if (Status imported = db.import_document(std::move(*document)); !imported) {
    raise_core_error("Import failed: ", imported.error());
  }
  return none();
}

}  // namespace

const PyMethodDef kGetStatistics =
    quarndb_method_def<kGetStatisticsSignature, get_statistics, "Get database statistics">();
const PyMethodDef kExportData =
    quarndb_method_def<kExportDataSignature, export_data, "Export database data">();
const PyMethodDef kImportData =
    quarndb_method_def<kImportSignature, import_data, "Import database data">();

}  // namespace quarndb::py::data_methods
