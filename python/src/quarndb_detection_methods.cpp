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

constexpr Signature kIsAutoRelationshipsEnabledSignature{"QuarnDB.is_auto_relationships_enabled()",
                                                         {}};
PyRef is_auto_relationships_enabled(const QuarnDB& db) {
  return new_bool(db.is_auto_relationships_enabled());
}

constexpr Signature kGetAutoRelationshipConfigSignature{"QuarnDB.get_auto_relationship_config()",
                                                        {}};
PyRef get_auto_relationship_config(const QuarnDB& db) {
  const std::optional<AutoRelationshipConfig> config = db.auto_relationship_config();
  return config ? auto_config_to_py_dict(*config) : none();
}

// created_to_py_list converts what a detection stored; when that runs out of memory the
// relationships are taken back before the error propagates, so that a call that raises leaves
// the store as it was.
PyRef created_to_py_list(const QuarnDB& db, const std::vector<RelationshipCandidate>& created) {
  try {
    return candidates_to_py_list(created);
  } catch (...) {
    db.take_back_detected(created);
    throw;
  }
}

constexpr Param kDetectParams[] = {{"vector_id", ArgKind::Text, Omitted::Required}};
constexpr Signature kDetectSignature{"QuarnDB.detect_relationships_for_vector()", kDetectParams};

PyRef detect_relationships_for_vector(const QuarnDB& db, const BoundArgs& args) {
  Result<std::vector<RelationshipCandidate>> created =
      db.detect_relationships(args.get<std::string>(0));
  if (!created) raise_core_error("Failed to detect relationships: ", created.error());
  return created_to_py_list(db, *created);
}

constexpr Signature kBatchDetectRelationshipsSignature{"QuarnDB.batch_detect_relationships()", {}};
PyRef batch_detect_relationships(const QuarnDB& db) {
  Result<std::vector<RelationshipCandidate>> created = db.batch_detect_relationships();
  if (!created) raise_core_error("Failed to batch detect relationships: ", created.error());
  return created_to_py_list(db, *created);
}

constexpr Param kEnableParams[] = {{"config", ArgKind::Dict, Omitted::Required}};
constexpr Signature kEnableSignature{"QuarnDB.enable_auto_relationships()", kEnableParams};

// The whole dict is read before the engine is replaced, so a bad value leaves the installed
// engine, if any, as it was. Installing returns no core error; running out of memory raises
// MemoryError and also leaves the installed engine as it was.
PyRef enable_auto_relationships(const QuarnDB& db, const BoundArgs& args) {
  db.enable_auto_relationships(py_dict_to_auto_config(args.get<DictArg>(0).dict.get()));
  return none();
}

constexpr Signature kDisableAutoRelationshipsSignature{"QuarnDB.disable_auto_relationships()", {}};
PyRef disable_auto_relationships(const QuarnDB& db) {
  db.disable_auto_relationships();
  return none();
}

}  // namespace

const PyMethodDef kIsAutoRelationshipsEnabled =
    quarndb_method_def<kIsAutoRelationshipsEnabledSignature, is_auto_relationships_enabled,
                       "Check if auto-relationship detection is enabled">();
const PyMethodDef kGetAutoRelationshipConfig =
    quarndb_method_def<kGetAutoRelationshipConfigSignature, get_auto_relationship_config,
                       "Get current auto-relationship configuration">();
const PyMethodDef kDetectRelationshipsForVector =
    quarndb_method_def<kDetectSignature, detect_relationships_for_vector,
                       "Detect relationships for a specific vector">();
const PyMethodDef kBatchDetectRelationships =
    quarndb_method_def<kBatchDetectRelationshipsSignature, batch_detect_relationships,
                       "Run batch auto-relationship detection on all vectors">();
const PyMethodDef kEnableAutoRelationships =
    quarndb_method_def<kEnableSignature, enable_auto_relationships,
                       "Enable auto-relationship detection">();
const PyMethodDef kDisableAutoRelationships =
    quarndb_method_def<kDisableAutoRelationshipsSignature, disable_auto_relationships,
                       "Disable auto-relationship detection">();

}  // namespace quarndb::py::detection_methods
