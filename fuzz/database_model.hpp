// DatabaseModel: what a database must hold after a sequence of operations, kept in plain maps and
// lists so that the differential fuzz target can compare the real database with it after every
// step. It predicts every operation's outcome from the documented rules alone: the order of the
// input checks, the relationship list's order of creation, the newest-first outgoing lists and
// the depth-first walk. What detection proposes is not predicted; the rules every relationship
// it stores must keep are checked, and the model then takes them in.
//
//   DatabaseModel model(config);
//   Outcome expected = model.check_vector("a", embedding);
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/records.hpp"
#include "core/result.hpp"

namespace quarndb::fuzz {

// Outcome is how an operation ends: success or the error it must report.
enum class Outcome {
  Ok,
  EmptyVectorId,
  InvalidVectorId,
  EmptyEmbedding,
  NonFinite,
  DimensionMismatch,
  DimensionUnset,
  DuplicateVector,
  VectorNotFound,
  SelfReference,
  InvalidStrength,
  DuplicateRelationship,
  InvalidTopK,
  NotEnabled,
  Other,
};

// outcome_of names the error a status reports.
inline Outcome outcome_of(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::VectorNotFound:
      return Outcome::VectorNotFound;
    case CoreError::Kind::InvalidOperation:
      return Outcome::NotEnabled;
    case CoreError::Kind::InvalidParameter:
      if (error.first() == "dimension") return Outcome::DimensionUnset;
      if (error.first() == "vector_id") return Outcome::DuplicateVector;
      if (error.first() == "relationship") return Outcome::DuplicateRelationship;
      if (error.first() == "top_k") return Outcome::InvalidTopK;
      return Outcome::Other;
    case CoreError::Kind::Validation:
      switch (error.validation_error().kind()) {
        case ValidationError::Kind::EmptyVectorId:
          return Outcome::EmptyVectorId;
        case ValidationError::Kind::InvalidVectorId:
          return Outcome::InvalidVectorId;
        case ValidationError::Kind::EmptyEmbedding:
          return Outcome::EmptyEmbedding;
        case ValidationError::Kind::DimensionMismatch:
          return Outcome::DimensionMismatch;
        case ValidationError::Kind::InvalidStrength:
          return Outcome::InvalidStrength;
        case ValidationError::Kind::SelfReference:
          return Outcome::SelfReference;
        case ValidationError::Kind::InvalidSearchParameter:
          return Outcome::NonFinite;
      }
      return Outcome::Other;
    default:
      return Outcome::Other;
  }
}

template <class T>
Outcome outcome_of(const Result<T>& result) {
  return result ? Outcome::Ok : outcome_of(result.error());
}

// same_value: the same stored JSON value. Numbers count as three kinds (non-negative integer,
// negative integer, float) and floats compare by their bits, so a NaN is the same as itself.
inline bool same_value(const JsonValue& a, const JsonValue& b);

inline int number_kind(const JsonValue& v) {
  if (v.is_number_float()) return 2;
  if (v.is_number_unsigned() || v.get<int64_t>() >= 0) return 0;
  return 1;
}

inline bool same_members(const Metadata& a, const Metadata& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_value(i->second, j->second)) return false;
  }
  return true;
}

inline bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    if (number_kind(a) != number_kind(b)) return false;
    if (number_kind(a) == 2) {
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    }
    return number_kind(a) == 0 ? a.get<uint64_t>() == b.get<uint64_t>()
                               : a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    return same_members(a.get_ref<const JsonValue::object_t&>(),
                        b.get_ref<const JsonValue::object_t&>());
  }
  return a == b;
}

// filter_equal: the metadata filter's equality, where floats compare as IEEE numbers (NaN equals
// nothing, 0.0 equals -0.0) and never equal an integer.
inline bool filter_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) {
    if (number_kind(a) != number_kind(b)) return false;
    if (number_kind(a) == 2) return a.get<double>() == b.get<double>();
    return number_kind(a) == 0 ? a.get<uint64_t>() == b.get<uint64_t>()
                               : a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!filter_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !filter_equal(i.value(), j.value())) return false;
    }
    return true;
  }
  return a == b;
}

inline bool matches_filter(const Metadata& metadata, const std::optional<Metadata>& filter) {
  if (!filter) return true;
  for (const auto& [key, value] : *filter) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !filter_equal(it->second, value)) return false;
  }
  return true;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  }
  return true;
}

struct ModelVector {
  std::vector<float> embedding;
  Metadata metadata;
  Timestamp created_at;
  Timestamp updated_at;
};

struct ModelRelationship {
  std::string source;
  std::string target;
  RelationshipType type;
  float strength;
  Metadata metadata;
  uint64_t sequence;  // order of addition: outgoing lists run from the highest down
  std::string id;     // as first read back from the database
  Timestamp created_at;
};

class DatabaseModel {
 public:
  explicit DatabaseModel(const DatabaseConfig& config)
      : dimension(config.dimension), config_(config) {}

  const DatabaseConfig& config() const { return config_; }

  static Outcome check_id(std::string_view id) {
    if (id.empty()) return Outcome::EmptyVectorId;
    if (id.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
      return Outcome::InvalidVectorId;
    }
    return Outcome::Ok;
  }

  // check_vector applies the vector store's checks in their order; like the store, it settles an
  // empty dimension from the first embedding that reaches that check, even when a later check
  // fails.
  Outcome check_vector(std::string_view id, const std::vector<float>& embedding) {
    if (Outcome o = check_id(id); o != Outcome::Ok) return o;
    if (embedding.empty()) return Outcome::EmptyEmbedding;
    for (float x : embedding) {
      if (!std::isfinite(x)) return Outcome::NonFinite;
    }
    if (dimension) {
      if (*dimension != embedding.size()) return Outcome::DimensionMismatch;
    } else if (config_.auto_dimension) {
      dimension = embedding.size();
    } else {
      return Outcome::DimensionUnset;
    }
    if (vectors.contains(std::string(id))) return Outcome::DuplicateVector;
    return Outcome::Ok;
  }

  // check_relationship applies the relationship store's checks in their order.
  Outcome check_relationship(std::string_view source, std::string_view target,
                             float strength) const {
    if (Outcome o = check_id(source); o != Outcome::Ok) return o;
    if (Outcome o = check_id(target); o != Outcome::Ok) return o;
    if (source == target) return Outcome::SelfReference;
    if (!(strength >= 0.0f && strength <= 1.0f)) return Outcome::InvalidStrength;
    if (find(source, target) != relationships.end()) return Outcome::DuplicateRelationship;
    return Outcome::Ok;
  }

  // check_facade_relationship: the facade first requires both vectors, source first.
  Outcome check_facade_relationship(std::string_view source, std::string_view target,
                                    float strength) const {
    if (!vectors.contains(std::string(source))) return Outcome::VectorNotFound;
    if (!vectors.contains(std::string(target))) return Outcome::VectorNotFound;
    return check_relationship(source, target, strength);
  }

  void add_relationship(std::string source, std::string target, RelationshipType type,
                        float strength, Metadata metadata) {
    nodes.insert(source);
    nodes.insert(target);
    relationships.push_back({std::move(source),
                             std::move(target),
                             type,
                             strength,
                             std::move(metadata),
                             next_sequence_++,
                             {},
                             {}});
  }

  // remove_relationship drops one relationship; the others keep their order of creation.
  bool remove_relationship(std::string_view source, std::string_view target) {
    auto it = find(source, target);
    if (it == relationships.end()) return false;
    relationships.erase(it);
    return true;
  }

  std::vector<ModelRelationship>::const_iterator find(std::string_view source,
                                                      std::string_view target) const {
    return std::find_if(relationships.begin(), relationships.end(),
                        [&](const auto& r) { return r.source == source && r.target == target; });
  }
  std::vector<ModelRelationship>::iterator find(std::string_view source, std::string_view target) {
    return std::find_if(relationships.begin(), relationships.end(),
                        [&](const auto& r) { return r.source == source && r.target == target; });
  }

  // outgoing lists the relationships leaving `id`, newest first.
  std::vector<const ModelRelationship*> outgoing(std::string_view id,
                                                 std::optional<RelationshipType> type) const {
    std::vector<const ModelRelationship*> result;
    for (const auto& r : relationships) {
      if (r.source == id && (!type || r.type == *type)) result.push_back(&r);
    }
    std::sort(result.begin(), result.end(),
              [](auto* a, auto* b) { return a->sequence > b->sequence; });
    return result;
  }

  // walk is the depth-first walk: a stack of (id, depth), newest edge pushed first, each node
  // reported once at the depth it is first popped, nodes at max_hops not expanded.
  std::vector<std::pair<std::string, uint64_t>> walk(
      std::string_view start, uint64_t max_hops,
      const std::optional<std::vector<RelationshipType>>& types) const {
    std::vector<std::pair<std::string, uint64_t>> result;
    if (!nodes.contains(std::string(start))) return result;
    std::vector<std::pair<std::string, uint64_t>> stack{{std::string(start), 0}};
    std::set<std::string> visited;
    while (!stack.empty()) {
      auto [id, depth] = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) continue;
      if (depth > 0) result.emplace_back(id, depth);
      if (depth >= max_hops) continue;
      for (const ModelRelationship* r : outgoing(id, std::nullopt)) {
        if (types && std::find(types->begin(), types->end(), r->type) == types->end()) continue;
        if (visited.contains(r->target)) continue;
        stack.emplace_back(r->target, depth + 1);
      }
    }
    return result;
  }

  // check_detection: a detection needs an installed engine, then, for one vector, that vector.
  Outcome check_detection(const std::optional<std::string>& id) const {
    if (!detection) return Outcome::NotEnabled;
    if (id && !vectors.contains(*id)) return Outcome::VectorNotFound;
    return Outcome::Ok;
  }

  // detection_rule_broken names the first rule that what a detection stored breaks, or gives
  // nullptr: stored vectors only, each ordered pair once and not related before, none related to
  // itself, the vector detection ran for on every one, no more than the per-vector limit for each
  // run, and nothing at all from an engine that is not enabled. `scored` says whether the
  // candidates carry the confidence and the algorithm the filter and the choice of algorithms
  // decided on (a detection's result does; relationships read back from the store do not).
  const char* detection_rule_broken(const std::vector<RelationshipCandidate>& created,
                                    const std::optional<std::string>& id, bool scored) const {
    const AutoRelationshipConfig& config = *detection;
    if (!config.enabled && !created.empty()) return "detection that is not enabled stored some";
    const uint64_t runs = id ? 1 : vectors.size();
    const uint64_t limit = config.max_relationships_per_vector;
    if (created.size() > limit && created.size() > limit * runs) {  // limit < size: no overflow
      return "detection stored more than the per-vector limit allows";
    }
    std::set<std::pair<std::string, std::string>> pairs;
    for (const RelationshipCandidate& c : created) {
      if (!pairs.emplace(c.source_id, c.target_id).second) return "detection stored a pair twice";
      if (c.source_id == c.target_id) return "detection related a vector to itself";
      if (!vectors.contains(c.source_id) || !vectors.contains(c.target_id)) {
        return "detection related a vector that is not stored";
      }
      if (id && c.source_id != *id && c.target_id != *id) {
        return "detection for one vector related two others";
      }
      if (find(c.source_id, c.target_id) != relationships.end()) {
        return "detection stored a pair that was related already";
      }
      if (!(c.strength >= 0.0f && c.strength <= 1.0f)) return "detection stored a bad strength";
      if (scored && !(c.confidence >= config.min_confidence)) {
        return "detection stored a candidate below min_confidence";
      }
      if (scored && !config.lists(c.algorithm)) {
        return "detection stored a candidate of an algorithm not chosen";
      }
    }
    return nullptr;
  }

  // add_detected takes what a detection stored into the model, in the order it was stored.
  void add_detected(const std::vector<RelationshipCandidate>& created) {
    for (const RelationshipCandidate& c : created) {
      add_relationship(c.source_id, c.target_id, c.relationship_type, c.strength, c.metadata);
    }
  }

  std::optional<uint64_t> dimension;
  std::map<std::string, ModelVector> vectors;
  // Detection's settings while an engine is installed.
  std::optional<AutoRelationshipConfig> detection;
  // Every relationship, in order of creation (the order the store lists and exports them in).
  std::vector<ModelRelationship> relationships;
  // Every identifier that has been part of a relationship: the walk starts only from these.
  std::set<std::string> nodes;

 private:
  DatabaseConfig config_;
  uint64_t next_sequence_ = 0;
};

}  // namespace quarndb::fuzz
