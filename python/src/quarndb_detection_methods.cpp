#include "quarndb_detection_methods.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "detection_conversion.hpp"
#include "entry.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"

namespace quarndb::py::detection_methods {
namespace {

PyRef is_auto_relationships_enabled(const QuarnDB& db) {
  return new_bool(db.is_auto_relationships_enabled());
}

PyRef get_auto_relationship_config(const QuarnDB& db) {
  const std::optional<AutoRelationshipConfig> config = db.auto_relationship_config();
  return config ? auto_config_to_py_dict(*config) : none();
}

constexpr Param kDetectParams[] = {{"vector_id", ArgKind::Text, Omitted::Required}};
constexpr Signature kDetectSignature{"QuarnDB.detect_relationships_for_vector()", kDetectParams};

PyRef detect_relationships_for_vector(const QuarnDB& db, const BoundArgs& args) {
  Result<std::vector<RelationshipCandidate>> created =
      db.detect_relationships(args.get<std::string>(0));
  if (!created) raise_core_error("Failed to detect relationships: ", created.error());
  return candidates_to_py_list(*created);
}

PyRef batch_detect_relationships(const QuarnDB& db) {
  Result<std::vector<RelationshipCandidate>> created = db.batch_detect_relationships();
  if (!created) raise_core_error("Failed to batch detect relationships: ", created.error());
  return candidates_to_py_list(*created);
}

constexpr Param kEnableParams[] = {{"config", ArgKind::Dict, Omitted::Required}};
constexpr Signature kEnableSignature{"QuarnDB.enable_auto_relationships()", kEnableParams};

// The whole dict is read before the engine is replaced, so a bad value leaves the installed
// engine, if any, as it was. Installing cannot fail, so there is no core error to map here.
PyRef enable_auto_relationships(const QuarnDB& db, const BoundArgs& args) {
  db.enable_auto_relationships(py_dict_to_auto_config(args.get<DictArg>(0).dict.get()));
  return none();
}

PyRef disable_auto_relationships(const QuarnDB& db) {
  db.disable_auto_relationships();
  return none();
}

}  // namespace

const PyMethodDef kIsAutoRelationshipsEnabled =
    noargs_def("is_auto_relationships_enabled", &quarndb_noargs<is_auto_relationships_enabled>,
               "is_auto_relationships_enabled($self)\n--\n\n"
               "Check if auto-relationship detection is enabled");
const PyMethodDef kGetAutoRelationshipConfig =
    noargs_def("get_auto_relationship_config", &quarndb_noargs<get_auto_relationship_config>,
               "get_auto_relationship_config($self)\n--\n\n"
               "Get current auto-relationship configuration");
const PyMethodDef kDetectRelationshipsForVector =
    fastcall_def("detect_relationships_for_vector",
                 &quarndb_fastcall<kDetectSignature, detect_relationships_for_vector>,
                 "detect_relationships_for_vector($self, vector_id)\n--\n\n"
                 "Detect relationships for a specific vector");
const PyMethodDef kBatchDetectRelationships =
    noargs_def("batch_detect_relationships", &quarndb_noargs<batch_detect_relationships>,
               "batch_detect_relationships($self)\n--\n\n"
               "Run batch auto-relationship detection on all vectors");
const PyMethodDef kEnableAutoRelationships = fastcall_def(
    "enable_auto_relationships", &quarndb_fastcall<kEnableSignature, enable_auto_relationships>,
    "enable_auto_relationships($self, config)\n--\n\n"
    "Enable auto-relationship detection");
const PyMethodDef kDisableAutoRelationships =
    noargs_def("disable_auto_relationships", &quarndb_noargs<disable_auto_relationships>,
               "disable_auto_relationships($self)\n--\n\nDisable auto-relationship detection");

}  // namespace quarndb::py::detection_methods
