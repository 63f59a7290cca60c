#include "quarndb_data_methods.hpp"

#include <utility>

#include "entry.hpp"
#include "export_conversion.hpp"
#include "json_conversion.hpp"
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

// The whole dict is converted before the import starts, so a value that fails to convert leaves
// the database untouched.
PyRef import_data(const QuarnDB& db, const BoundArgs& args) {
  JsonValue data = py_dict_to_json_map(args.get<DictArg>(0).dict.get());
  if (Status imported = db.import_data(std::move(data)); !imported) {
    raise_core_error("Import failed: ", imported.error());
  }
  return none();
}

}  // namespace

const PyMethodDef kGetStatistics =
    noargs_def<kGetStatisticsSignature, "Get database statistics">(&quarndb_noargs<get_statistics>);
const PyMethodDef kExportData =
    noargs_def<kExportDataSignature, "Export database data">(&quarndb_noargs<export_data>);
const PyMethodDef kImportData = fastcall_def<kImportSignature, "Import database data">(
    &quarndb_fastcall<kImportSignature, import_data>);

}  // namespace quarndb::py::data_methods
