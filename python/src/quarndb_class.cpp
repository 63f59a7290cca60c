#include "quarndb_class.hpp"

#include <utility>

#include "core/clamp_unit.hpp"
#include "extract.hpp"
#include "py_values.hpp"
#include "quarndb_data_methods.hpp"
#include "quarndb_detection_methods.hpp"
#include "quarndb_relationship_methods.hpp"
#include "quarndb_search_methods.hpp"
#include "quarndb_vector_methods.hpp"
#include "text_signature.hpp"

namespace quarndb::py {
namespace {

constexpr Param kConstructorParams[] = {
    {"dimension", ArgKind::Count, Omitted::None},
    {"config", ArgKind::Dict, Omitted::None},
};
constexpr Signature kConstructorSignature{"QuarnDB.__new__()", kConstructorParams};

// read_config_dict reads the keys of the configuration dict, in this order, straight from the
// dict's entries (a subclass's own item lookup is not used). Missing keys keep their defaults;
// conversion errors are raised as they are, without an argument prefix.
void read_config_dict(PyObject* dict, DatabaseConfig& config) {
  if (PyRef value = dict_entry(dict, "similarity_threshold")) {
    config.similarity_threshold = clamp_unit(extract_float32(value.get()));
  }
  if (PyRef value = dict_entry(dict, "relationship_weight")) {
    config.relationship_weight = clamp_unit(extract_float32(value.get()));
  }
  if (PyRef value = dict_entry(dict, "auto_normalize")) {
    config.auto_normalize = extract_flag(value.get());
  }
}

PyObject* quarndb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    const BoundArgs bound = bind_arguments(kConstructorSignature, args, kwargs);
    DatabaseConfig config;
    if (const uint64_t* dimension = bound.get_if<uint64_t>(0)) config.dimension = *dimension;
    config.auto_dimension = !config.dimension.has_value();
    if (const DictArg* dict = bound.get_if<DictArg>(1)) read_config_dict(dict->dict.get(), config);
    config.enable_logging = true;
    config.log_level = 2;
    return box_new(type, QuarnDB::with_config(config)).release();
  });
}

constexpr const char* kDoc = signature_doc<kConstructorSignature, "Python wrapper for QuarnDB">;

PyObject* created_type = nullptr;

}  // namespace

PyTypeObject* quarndb_type() {
  // The order of this table is the order of the class's methods and of its dictionary.
  static PyMethodDef methods[] = {
      vector_methods::kDimension,
      vector_methods::kVectorCount,
      vector_methods::kRelationshipCount,
      vector_methods::kIsEmpty,
      vector_methods::kAddVector,
      vector_methods::kGetVector,
      vector_methods::kVectorExists,
      vector_methods::kHasVector,
      vector_methods::kListVectors,
      vector_methods::kRemoveVector,
      vector_methods::kUpdateVectorMetadata,
      search_methods::kSearch,
      relationship_methods::kAddRelationship,
      relationship_methods::kGetRelationships,
      relationship_methods::kListRelationships,
      relationship_methods::kHasRelationship,
      relationship_methods::kRemoveRelationship,
      relationship_methods::kGetConnectedVectors,
      data_methods::kGetStatistics,
      data_methods::kExportData,
      detection_methods::kIsAutoRelationshipsEnabled,
      detection_methods::kGetAutoRelationshipConfig,
      detection_methods::kDetectRelationshipsForVector,
      detection_methods::kBatchDetectRelationships,
      vector_methods::kAddVectorWithAutoRelationships,
      detection_methods::kEnableAutoRelationships,
      detection_methods::kDisableAutoRelationships,
      data_methods::kImportData,
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_function(quarndb_new)},
      {Py_tp_dealloc, slot_function(box_dealloc<std::shared_ptr<QuarnDB>>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static PyType_Spec definition = {"builtins.QuarnDB", sizeof(PyQuarnDB), 0, Py_TPFLAGS_DEFAULT,
                                   slots};
  return class_once(created_type, definition);
}

PyRef wrap_database(std::shared_ptr<QuarnDB> database) {
  return box_new(quarndb_type(), std::move(database));
}

}  // namespace quarndb::py
