// Any bytes as a program of database operations: adding, updating and removing vectors, adding and
// removing relationships, walks, searches, export with re-import into a new database, imports
// into the same one, and detection (enabling it with any settings, disabling it, detecting for
// one vector or for all, adding vectors with detection). After every step the database must
// agree with DatabaseModel, a plain model of what it must hold, through the facade and the
// stores' read operations, and the relationship store's own invariant check must pass.
//
// Input: one configuration byte, then operations, each an operation byte and its arguments.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_relationships/candidate.hpp"
#include "core/auto_relationships/config.hpp"
#include "core/database.hpp"
#include "core/rfc3339.hpp"
#include "fuzz/database_model.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/operations.hpp"

namespace {

using namespace quarndb;
using fuzz::DatabaseModel;
using fuzz::FuzzInput;
using fuzz::Operation;
using fuzz::Outcome;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "operations_fuzz: %s\n", what);
  std::abort();
}

// A few valid identifiers, so that operations meet each other's vectors, and two invalid ones.
constexpr std::string_view kIds[] = {"a", "b", "c", "d", "e", "f", "", std::string_view("g\nh", 3)};
constexpr size_t kMaxOperations = 16;

std::string pick_id(FuzzInput& in) { return std::string(kIds[in.below(std::size(kIds))]); }

RelationshipType pick_type(FuzzInput& in) { return kAllRelationshipTypes[in.below(5)]; }

std::optional<std::vector<RelationshipType>> pick_types(FuzzInput& in) {
  if (!in.flag()) return std::nullopt;
  std::vector<RelationshipType> types;
  const uint8_t mask = in.byte();
  for (int i = 0; i < 5; ++i) {
    if (mask & (1 << i)) types.push_back(kAllRelationshipTypes[i]);
  }
  return types;
}

Metadata pick_metadata(FuzzInput& in, int depth = 0);

JsonValue pick_value(FuzzInput& in, int depth) {
  switch (in.below(8)) {
    case 0:
      return nullptr;
    case 1:
      return in.flag();
    case 2:
      return static_cast<int64_t>(in.below(4)) - 2;
    case 3:
      return static_cast<uint64_t>(in.below(3));
    case 4:
      return static_cast<double>(in.number());
    case 5:
      return std::string(in.text(3));
    case 6: {
      JsonValue array = JsonValue::array();
      for (uint64_t n = depth < 2 ? in.below(3) : 0; n > 0; --n) {
        array.push_back(pick_value(in, depth + 1));
      }
      return array;
    }
    default:
      return depth < 2 ? JsonValue(pick_metadata(in, depth + 1)) : JsonValue("x");
  }
}

Metadata pick_metadata(FuzzInput& in, int depth) {
  static constexpr std::string_view kKeys[] = {"category", "n", "tags", "t"};
  Metadata metadata;
  for (uint64_t n = in.below(4); n > 0; --n) {
    metadata[std::string(kKeys[in.below(std::size(kKeys))])] = pick_value(in, depth);
  }
  return metadata;
}

// pick_length: mostly the dimension once there is one, so that most vectors can be stored.
uint64_t pick_length(FuzzInput& in, const DatabaseModel& model) {
  return model.dimension && in.below(8) != 0 ? *model.dimension : in.below(5);
}

std::vector<float> pick_embedding(FuzzInput& in, const DatabaseModel& model) {
  std::vector<float> embedding(pick_length(in, model));
  for (float& x : embedding) x = in.number();
  return embedding;
}

// moderate: no element so large or so small that 32-bit sums of squares lose it, so the similarity
// computed in double precision is a fair reference.
bool moderate(const std::vector<float>& values) {
  for (float x : values) {
    const float a = std::fabs(x);
    if (a != 0.0f && (a < 1e-6f || a > 1e6f)) return false;
  }
  return true;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return na == 0 || nb == 0 ? 0 : dot / (std::sqrt(na) * std::sqrt(nb));
}

// pick_detection_config: settings around the values where detection's rules change (no limit,
// thresholds that pass everything or nothing, NaN), any choice of algorithms.
AutoRelationshipConfig pick_detection_config(FuzzInput& in) {
  AutoRelationshipConfig config;
  config.enabled = in.below(4) != 0;
  static constexpr float kThresholds[] = {0.7f,  0.0f,  0.5f,
                                          0.99f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  config.similarity_threshold = kThresholds[in.below(std::size(kThresholds))];
  static constexpr uint64_t kLimits[] = {10, 0, 1, 2, 3};
  config.max_relationships_per_vector = kLimits[in.below(std::size(kLimits))];
  static constexpr uint64_t kExamined[] = {1000, 0, 1, 2};
  config.max_analysis_candidates = kExamined[in.below(std::size(kExamined))];
  static constexpr float kConfidences[] = {0.5f, 0.0f,  0.1f,
                                           0.9f, -1.0f, std::numeric_limits<float>::quiet_NaN()};
  config.min_confidence = kConfidences[in.below(std::size(kConfidences))];
  const uint8_t mask = in.byte();
  std::vector<AlgorithmType> kinds;
  for (size_t i = 0; i < std::size(kAllAlgorithmTypes); ++i) {
    if (mask & (1 << i)) kinds.push_back(kAllAlgorithmTypes[i]);
  }
  if (!kinds.empty()) config.algorithms = std::move(kinds);
  return config;
}

bool same_detection_settings(const AutoRelationshipConfig& a, const AutoRelationshipConfig& b) {
  return a.enabled == b.enabled &&
         std::bit_cast<uint32_t>(a.similarity_threshold) ==
             std::bit_cast<uint32_t>(b.similarity_threshold) &&
         a.max_relationships_per_vector == b.max_relationships_per_vector &&
         a.max_analysis_candidates == b.max_analysis_candidates &&
         std::bit_cast<uint32_t>(a.min_confidence) == std::bit_cast<uint32_t>(b.min_confidence) &&
         a.algorithms == b.algorithms;
}

class OperationsRun {
 public:
  explicit OperationsRun(const DatabaseConfig& config)
      : db_(QuarnDB::with_config(config)), model_(config) {}

  void run(Operation operation, FuzzInput& in);
  void check_state(size_t step);

 private:
  void add_vector(FuzzInput& in);
  void update_metadata(FuzzInput& in);
  void add_relationship(FuzzInput& in);
  void walk(FuzzInput& in);
  void search(FuzzInput& in);
  void reimport();
  void import_own_export(FuzzInput& in);
  void import_fragment(FuzzInput& in);
  void detect(FuzzInput& in, bool one);
  // take_detected checks what a detection stored against the rules and takes it into the model.
  void take_detected(const std::vector<RelationshipCandidate>& created,
                     const std::optional<std::string>& id, bool scored);

  // remember records a vector the database stored from `given`: its times and, when the database
  // normalises, its stored embedding are read back at the next check.
  void remember(const std::string& id, std::vector<float> given, Metadata metadata) {
    model_.vectors[id] = {std::move(given), std::move(metadata), {}, {}};
    unread_.insert(id);
  }

  std::shared_ptr<QuarnDB> db_;
  DatabaseModel model_;
  // Vectors whose times (and normalised embedding) are still to be read from the database.
  std::set<std::string> unread_;
  // Vectors whose metadata was replaced: updated_at must have moved forward, created_at not.
  std::set<std::string> updated_;
};

void OperationsRun::run(Operation operation, FuzzInput& in) {
  switch (operation) {
    case Operation::AddVector:
      return add_vector(in);
    case Operation::RemoveVector: {
      const std::string id = pick_id(in);
      db_->remove_vector(id);
      model_.vectors.erase(id);
      unread_.erase(id);
      updated_.erase(id);
      return;
    }
    case Operation::UpdateMetadata:
      return update_metadata(in);
    case Operation::AddRelationship:
      return add_relationship(in);
    case Operation::RemoveRelationship: {
      const std::string source = pick_id(in);
      const std::string target = pick_id(in);
      db_->remove_relationship(source, target);
      model_.remove_relationship(source, target);
      return;
    }
    case Operation::Walk:
      return walk(in);
    case Operation::Search:
      return search(in);
    case Operation::Reimport:
      return reimport();
    case Operation::ImportOwnExport:
      return import_own_export(in);
    case Operation::ImportFragment:
      return import_fragment(in);
    case Operation::EnableDetection: {
      AutoRelationshipConfig config = pick_detection_config(in);
      db_->enable_auto_relationships(config);
      model_.detection = std::move(config);
      return;
    }
    case Operation::DisableDetection:
      db_->disable_auto_relationships();
      model_.detection.reset();
      return;
    case Operation::DetectOne:
      return detect(in, true);
    case Operation::DetectAll:
      return detect(in, false);
  }
}

void OperationsRun::detect(FuzzInput& in, bool one) {
  std::optional<std::string> id;
  if (one) id = pick_id(in);
  const Outcome expected = model_.check_detection(id);
  const Result<std::vector<RelationshipCandidate>> created =
      id ? db_->detect_relationships(*id) : db_->batch_detect_relationships();
  require(fuzz::outcome_of(created) == expected, "detection: unexpected outcome");
  if (created) take_detected(*created, id, true);
}

void OperationsRun::take_detected(const std::vector<RelationshipCandidate>& created,
                                  const std::optional<std::string>& id, bool scored) {
  if (const char* broken = model_.detection_rule_broken(created, id, scored))
    require(false, broken);
  model_.add_detected(created);
}

void OperationsRun::add_vector(FuzzInput& in) {
  const std::string id = pick_id(in);
  std::vector<float> embedding = pick_embedding(in, model_);
  std::optional<Metadata> metadata;
  if (in.flag()) metadata = pick_metadata(in);
  const Outcome expected = model_.check_vector(id, embedding);
  const bool detect = in.flag();
  const Status status = db_->add_vector(id, embedding, metadata, detect);
  require(fuzz::outcome_of(status) == expected, "add_vector: unexpected outcome");
  if (!status) return;
  remember(id, std::move(embedding), metadata.value_or(Metadata{}));
  if (!detect || !model_.detection) return;
  // The relationships detection stored for the new vector are the newest ones the store lists.
  const std::vector<QuarnRelationship> all = db_->relationship_storage().all_relationships();
  require(all.size() >= model_.relationships.size(),
          "add_vector with detection lost relationships");
  std::vector<RelationshipCandidate> created;
  for (size_t i = model_.relationships.size(); i < all.size(); ++i) {
    created.push_back({.source_id = all[i].source_id,
                       .target_id = all[i].target_id,
                       .relationship_type = all[i].relationship_type,
                       .strength = all[i].strength,
                       .metadata = all[i].metadata});
  }
  take_detected(created, id, false);
}

void OperationsRun::update_metadata(FuzzInput& in) {
  const std::string id = pick_id(in);
  Metadata metadata = pick_metadata(in);
  const Status status = db_->update_vector_metadata(id, metadata);
  const auto it = model_.vectors.find(id);
  require(fuzz::outcome_of(status) ==
              (it == model_.vectors.end() ? Outcome::VectorNotFound : Outcome::Ok),
          "update_vector_metadata: unexpected outcome");
  if (!status) return;
  it->second.metadata = std::move(metadata);
  updated_.insert(id);
}

void OperationsRun::add_relationship(FuzzInput& in) {
  const std::string source = pick_id(in);
  const std::string target = pick_id(in);
  const RelationshipType type = pick_type(in);
  const float strength = in.number();
  std::optional<Metadata> metadata;
  if (in.flag()) metadata = pick_metadata(in);
  const Outcome expected = model_.check_facade_relationship(source, target, strength);
  const Status status = db_->add_relationship(source, target, type, strength, metadata);
  require(fuzz::outcome_of(status) == expected, "add_relationship: unexpected outcome");
  if (status)
    model_.add_relationship(source, target, type, strength, metadata.value_or(Metadata{}));
}

void OperationsRun::walk(FuzzInput& in) {
  const std::string start = pick_id(in);
  const uint64_t max_hops = in.below(16) == 0 ? std::numeric_limits<uint64_t>::max() : in.below(4);
  const auto types = pick_types(in);
  const auto reached = db_->get_connected_vectors(start, max_hops, types);
  std::vector<std::pair<std::string, uint64_t>> expected;
  for (auto& [id, hops] : model_.walk(start, max_hops, types)) {
    if (model_.vectors.contains(id)) expected.emplace_back(id, hops);
  }
  require(reached.size() == expected.size(), "walk: another number of vectors reached");
  for (size_t i = 0; i < reached.size(); ++i) {
    const auto& [vector, hops] = reached[i];
    require(vector.id == expected[i].first && hops == expected[i].second,
            "walk: another vector or hop count");
    const auto& stored = model_.vectors.at(vector.id);
    require(fuzz::same_bits(vector.embedding, stored.embedding) &&
                fuzz::same_members(vector.metadata, stored.metadata),
            "walk: a reached vector's copy differs from the stored vector");
  }
}

void OperationsRun::search(FuzzInput& in) {
  const std::vector<float> query = pick_embedding(in, model_);
  SearchOptions options = SearchOptions::defaults(db_->config());
  options.top_k = in.below(8) == 0 ? (uint64_t{1} << 63) + in.below(2) : in.below(6);
  options.include_relationships = in.flag();
  options.max_hops = in.below(4);
  static constexpr float kThresholds[] = {0.0f, -1.0f, 0.5f, 0.9f,
                                          std::numeric_limits<float>::quiet_NaN()};
  options.similarity_threshold = kThresholds[in.below(std::size(kThresholds))];
  static constexpr float kWeights[] = {0.3f, 0.0f, 1.0f, 2.0f, -0.5f};
  options.relationship_weight = kWeights[in.below(std::size(kWeights))];
  options.relationship_types = pick_types(in);
  if (in.flag()) options.metadata_filter = pick_metadata(in);

  Outcome expected = Outcome::Ok;
  if (query.empty()) {
    expected = Outcome::EmptyEmbedding;
  } else if (!std::ranges::all_of(query, [](float x) { return std::isfinite(x); })) {
    expected = Outcome::NonFinite;
  } else if (options.top_k == 0) {
    expected = Outcome::InvalidTopK;
  } else if (!model_.vectors.empty() && model_.dimension && *model_.dimension != query.size()) {
    expected = Outcome::DimensionMismatch;
  }
  const auto result = db_->search(query, options);
  require(fuzz::outcome_of(result) == expected, "search: unexpected outcome");
  if (!result) return;

  const auto& hits = *result;
  require(hits.size() <= options.top_k, "search: more than top_k hits");
  std::set<std::string> found;
  bool any_nan = false;
  for (const SearchHit& hit : hits) {
    require(found.insert(hit.vector.id).second, "search: a vector found twice");
    const auto stored = model_.vectors.find(hit.vector.id);
    require(stored != model_.vectors.end(), "search: a hit that is not a stored vector");
    require(fuzz::same_bits(hit.vector.embedding, stored->second.embedding) &&
                fuzz::same_members(hit.vector.metadata, stored->second.metadata),
            "search: a hit's copy differs from the stored vector");
    require(fuzz::matches_filter(hit.vector.metadata, options.metadata_filter),
            "search: a hit that fails the metadata filter");
    if (hit.source == HitSource::Direct) {
      require(hit.hop_count == 0 && !hit.relationship, "search: a direct hit with hops");
      require(std::isfinite(hit.similarity_score) &&
                  hit.similarity_score >= options.similarity_threshold,
              "search: a direct hit below the threshold");
    } else {
      require(options.include_relationships, "search: a relationship hit without expansion");
      require(hit.hop_count >= 1 && hit.hop_count <= options.max_hops,
              "search: a relationship hit beyond the hop limit");
      if (hit.relationship) {
        const QuarnRelationship& r = *hit.relationship;
        const auto stored_r = model_.find(r.source_id, r.target_id);
        require(
            hit.hop_count == 1 && r.target_id == hit.vector.id &&
                stored_r != model_.relationships.end() && stored_r->type == r.relationship_type &&
                std::bit_cast<uint32_t>(stored_r->strength) == std::bit_cast<uint32_t>(r.strength),
            "search: a hit carries a relationship that is not stored");
      }
    }
    if (moderate(query) && moderate(stored->second.embedding)) {
      require(std::fabs(hit.similarity_score - cosine(query, stored->second.embedding)) <= 1e-3,
              "search: a similarity far from the cosine");
    }
    any_nan = any_nan || std::isnan(hit.combined_score);
  }
  for (size_t i = 1; i < hits.size() && !any_nan; ++i) {
    require(hits[i - 1].combined_score >= hits[i].combined_score, "search: hits out of order");
  }

  // When every vector near the threshold fits in top_k, each one clearly above it that passes the
  // filter must be found: as a direct hit, or, after an expansion, as the relationship hit that
  // replaced it. With an expansion the final cut must spare them too, so every vector must fit.
  if (std::isnan(options.similarity_threshold) || !moderate(query) || cosine(query, query) == 0 ||
      (options.include_relationships && model_.vectors.size() > options.top_k)) {
    return;
  }
  uint64_t near = 0;
  for (const auto& [id, vector] : model_.vectors) {
    if (!moderate(vector.embedding)) return;
    if (cosine(query, vector.embedding) >= options.similarity_threshold - 1e-3) ++near;
  }
  if (near > options.top_k) return;
  for (const auto& [id, vector] : model_.vectors) {
    if (cosine(query, vector.embedding) >= options.similarity_threshold + 1e-3 &&
        fuzz::matches_filter(vector.metadata, options.metadata_filter)) {
      require(found.contains(id), "search: a vector above the threshold is missing");
    }
  }
}

// reimport exports the database, imports the document into a new database with the same
// configuration and carries on with that one: it must hold the same content with new times and
// relationship identifiers, its relationships added in the exported order.
void OperationsRun::reimport() {
  const Result<JsonValue> document = db_->export_data();
  require(document.has_value(), "export_data failed");
  auto copy = QuarnDB::with_config(model_.config());
  require(copy->import_data(*document).has_value(), "importing an export failed");
  // The copy detects as the original did, so that detection meets imported content too.
  if (model_.detection) copy->enable_auto_relationships(*model_.detection);
  db_ = std::move(copy);

  model_.dimension = model_.config().dimension;
  if (!model_.dimension && !model_.vectors.empty())
    model_.dimension = db_->vector_storage().dimension();
  for (const auto& [id, vector] : model_.vectors) unread_.insert(id);
  updated_.clear();
  std::vector<fuzz::ModelRelationship> relationships = std::move(model_.relationships);
  model_.relationships.clear();
  model_.nodes.clear();
  for (auto& r : relationships) {
    model_.add_relationship(r.source, r.target, r.type, r.strength, std::move(r.metadata));
  }
}

// import_own_export imports the database's own export into it: with the vectors the first one
// is a duplicate, without them the first relationship is; either way nothing changes.
void OperationsRun::import_own_export(FuzzInput& in) {
  Result<JsonValue> document = db_->export_data();
  require(document.has_value(), "export_data failed");
  const bool keep_vectors = in.flag();
  if (!keep_vectors) (*document)["vectors"] = JsonValue::object();
  Outcome expected = Outcome::Ok;
  if (keep_vectors && !model_.vectors.empty()) {
    expected = Outcome::DuplicateVector;
  } else if (!model_.relationships.empty()) {
    expected = Outcome::DuplicateRelationship;
  }
  require(fuzz::outcome_of(db_->import_data(std::move(*document))) == expected,
          "importing the database's own export: unexpected outcome");
}

// import_fragment imports a small document of its own making, in either record form. Vectors are
// inserted in no defined order, so after a failing vector the model takes over whichever of the
// valid ones the database holds; relationships are added in order up to the first failure.
void OperationsRun::import_fragment(FuzzInput& in) {
  const std::string time =
      in.flag() ? "2024-01-01 00:00:00 UTC" : format_rfc3339(now(), UtcDesignator::Z);
  JsonValue document = {{"vectors", JsonValue::object()}, {"relationships", JsonValue::array()}};
  const uint64_t length = pick_length(in, model_);
  DatabaseModel trial = model_;
  std::set<Outcome> failures;
  std::vector<std::pair<std::string, std::vector<float>>> valid;
  std::map<std::string, Metadata> metadata_of;
  for (uint64_t n = in.below(4); n > 0; --n) {
    const std::string id = pick_id(in);
    if (document["vectors"].contains(id)) continue;
    std::vector<float> embedding(length);
    for (float& x : embedding) x = in.number();
    const Metadata metadata = pick_metadata(in);
    JsonValue elements = JsonValue::array();
    for (float x : embedding) elements.push_back(static_cast<double>(x));
    document["vectors"][id] = in.flag() ? JsonValue::array({id, elements, metadata, time, time})
                                        : JsonValue({{"id", id},
                                                     {"embedding", elements},
                                                     {"metadata", metadata},
                                                     {"created_at", time},
                                                     {"updated_at", time}});
    const Outcome o = trial.check_vector(id, embedding);
    if (o != Outcome::Ok) {
      failures.insert(o);
    } else {
      valid.emplace_back(id, embedding);
      metadata_of[id] = metadata;
    }
  }
  Outcome expected = Outcome::Ok;
  for (uint64_t n = in.below(4); n > 0; --n) {
    const std::string source = pick_id(in);
    const std::string target = pick_id(in);
    const RelationshipType type = pick_type(in);
    const float strength = in.number();
    const Metadata metadata = pick_metadata(in);
    const JsonValue type_value = in.flag()
                                     ? JsonValue(std::string(variant_name(type)))
                                     : JsonValue({{std::string(variant_name(type)), nullptr}});
    document["relationships"].push_back(
        in.flag() ? JsonValue::array({"r", source, target, type_value,
                                      static_cast<double>(strength), metadata, time, time})
                  : JsonValue({{"id", "r"},
                               {"source_id", source},
                               {"target_id", target},
                               {"relationship_type", type_value},
                               {"strength", static_cast<double>(strength)},
                               {"metadata", metadata},
                               {"created_at", time},
                               {"updated_at", time}}));
    if (expected != Outcome::Ok) continue;
    expected = trial.check_relationship(source, target, strength);
    if (expected == Outcome::Ok) trial.add_relationship(source, target, type, strength, metadata);
  }

  const Outcome outcome = fuzz::outcome_of(db_->import_data(std::move(document)));
  if (!failures.empty()) {
    require(failures.contains(outcome), "import: a failing vector reported another error");
    for (auto& [id, embedding] : valid) {
      if (db_->vector_storage().vector_exists(id)) remember(id, embedding, metadata_of[id]);
    }
    if (!model_.dimension && model_.config().auto_dimension) {
      model_.dimension = db_->vector_storage().dimension();
      require(!model_.dimension || *model_.dimension == length,
              "import: a failed import settled another dimension");
    }
    return;
  }
  require(outcome == expected, "import: unexpected outcome");
  model_ = std::move(trial);
  for (auto& [id, embedding] : valid) remember(id, embedding, metadata_of[id]);
}

void OperationsRun::check_state(size_t step) {
  const VectorStorage& vectors = db_->vector_storage();
  const RelationshipStorage& relationships = db_->relationship_storage();
  if (auto broken = relationships.check_invariants()) {
    std::fprintf(stderr, "operations_fuzz: %s\n", broken->c_str());
    require(false, "the relationship store's invariants are broken");
  }

  const std::optional<AutoRelationshipConfig> detection = db_->auto_relationship_config();
  require(db_->is_auto_relationships_enabled() == model_.detection.has_value() &&
              detection.has_value() == model_.detection.has_value() &&
              (!detection || same_detection_settings(*detection, *model_.detection)),
          "another detection engine or other settings installed");

  const DatabaseStatistics statistics = db_->get_statistics();
  require(statistics.vector_count == model_.vectors.size(), "another vector count");
  require(statistics.relationship_count == model_.relationships.size(),
          "another relationship count");
  require(statistics.dimension == model_.dimension, "another dimension");
  require(db_->is_empty() == (model_.vectors.empty() && model_.relationships.empty()),
          "is_empty disagrees with the content");

  std::vector<std::string> ids = vectors.list_vector_ids();
  std::sort(ids.begin(), ids.end());
  require(std::ranges::equal(ids, model_.vectors | std::views::keys), "another list of vectors");
  for (auto& [id, expected] : model_.vectors) {
    const std::optional<QuarnVector> stored = vectors.get_vector(id);
    require(stored.has_value() && vectors.vector_exists(id) && stored->id == id,
            "a stored vector cannot be read");
    require(fuzz::same_members(stored->metadata, expected.metadata), "a vector's metadata differs");
    if (unread_.contains(id)) {
      if (db_->config().auto_normalize) {
        double squares = 0;
        for (float x : expected.embedding) squares += double{x} * x;
        const double norm = squares > 0 ? std::sqrt(squares) : 1;
        require(stored->embedding.size() == expected.embedding.size(), "another embedding length");
        for (size_t i = 0; i < stored->embedding.size(); ++i) {
          const double want = expected.embedding[i] / norm;
          require(std::fabs(stored->embedding[i] - want) <= 1e-6 + 1e-5 * std::fabs(want),
                  "a stored embedding is not the given one scaled to unit length");
        }
        expected.embedding = stored->embedding;
      }
      require(stored->created_at == stored->updated_at, "a new vector's two times differ");
      expected.created_at = stored->created_at;
      expected.updated_at = stored->updated_at;
    } else if (updated_.contains(id)) {
      require(
          stored->created_at == expected.created_at && stored->updated_at >= expected.updated_at,
          "updating metadata moved created_at or moved updated_at back");
      expected.updated_at = stored->updated_at;
    } else {
      require(
          stored->created_at == expected.created_at && stored->updated_at == expected.updated_at,
          "a vector's times changed");
    }
    require(fuzz::same_bits(stored->embedding, expected.embedding), "a vector's embedding differs");
  }
  unread_.clear();
  updated_.clear();
  for (std::string_view id : kIds) {
    if (model_.vectors.contains(std::string(id))) continue;
    require(!vectors.vector_exists(id) && !vectors.get_vector(id), "a removed vector is readable");
  }

  const std::vector<QuarnRelationship> all = relationships.all_relationships();
  require(all.size() == model_.relationships.size(), "another number of relationships listed");
  for (size_t i = 0; i < all.size(); ++i) {
    fuzz::ModelRelationship& expected = model_.relationships[i];
    const QuarnRelationship& stored = all[i];
    require(stored.source_id == expected.source && stored.target_id == expected.target,
            "relationships in another order");
    require(stored.relationship_type == expected.type &&
                std::bit_cast<uint32_t>(stored.strength) ==
                    std::bit_cast<uint32_t>(expected.strength) &&
                fuzz::same_members(stored.metadata, expected.metadata),
            "a relationship's type, strength or metadata differs");
    require(stored.created_at == stored.updated_at, "a relationship's two times differ");
    if (expected.id.empty()) {
      expected.id = stored.id;
      expected.created_at = stored.created_at;
    }
    require(stored.id == expected.id && stored.created_at == expected.created_at,
            "a relationship's identifier or time changed");
  }
  // Every listing and pair the model knows of, and one more of each chosen by the step: checking
  // every pair after every step would cost most of the target's time.
  std::optional<RelationshipType> type;
  if (step % 2 == 1) type = kAllRelationshipTypes[(step / 2) % 5];
  const std::string_view other = kIds[step % std::size(kIds)];
  std::set<std::string_view> sources(model_.nodes.begin(), model_.nodes.end());
  sources.insert(other);
  for (std::string_view source : sources) {
    const auto listed = relationships.get_relationships(source, type);
    const auto expected = model_.outgoing(source, type);
    require(listed.size() == expected.size(), "another number of outgoing relationships");
    for (size_t i = 0; i < listed.size(); ++i) {
      require(listed[i].id == expected[i]->id, "outgoing relationships in another order");
    }
  }
  for (const auto& r : model_.relationships) {
    require(relationships.has_relationship(r.source, r.target), "has_relationship misses a pair");
    require(relationships.has_relationship(r.target, r.source) ==
                (model_.find(r.target, r.source) != model_.relationships.end()),
            "has_relationship disagrees on a reversed pair");
  }
  const std::string_view source = kIds[(step / std::size(kIds)) % std::size(kIds)];
  require(relationships.has_relationship(source, other) ==
              (model_.find(source, other) != model_.relationships.end()),
          "has_relationship disagrees");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  OperationsRun run(fuzz::config_from(in.byte()));
  run.check_state(0);
  for (size_t step = 1; step <= kMaxOperations && !in.empty(); ++step) {
    run.run(fuzz::operation_from(in.byte()), in);
    run.check_state(step);
  }
  return 0;
}
