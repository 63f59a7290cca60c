// The prepared form of the vectors detection's analyzers read, and the values derived from a
// vector's metadata that it carries.
//
//   PreparedVectors prepared(engine.derivation_settings());
//   prepared.add(id, created_at, record, embedding, norm, std::nullopt);  // for every vector
//   prepared.finish();
//
// Everything an analyzer derives from one vector alone (the norm of its embedding, its point in
// time, its category path, its tag sets) is computed once into a PreparedVector, so a batch run
// over n vectors derives it n times instead of n² times; a stored vector keeps what was derived
// from its metadata for the next runs, so detection on every add does not derive it again. Texts
// are compared by their hashes first, so comparing two of them rarely reads their characters.
//
// Thread safety: a finished set is read-only and may be read from any number of threads; filling
// one is for one thread. Values kept with a stored metadata version are published under that
// version's own lock.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_relationships/config.hpp"
#include "core/records.hpp"
#include "core/vector_shard.hpp"

namespace quarndb {

class MatchIndex;

// Position is an entry's place in a set of prepared vectors. 32 bits: a set of 2^32 entries would
// take far more than this machine class's memory (each entry alone is 64 bytes); a set refuses to
// grow past it with std::length_error rather than wrap.
using Position = uint32_t;

// VectorMap holds vectors keyed by their identifier; every key equals its vector's `id`. Its
// iteration order carries no meaning.
using VectorMap = absl::flat_hash_map<std::string, QuarnVector>;

// AnalyzerNeeds says which analyzers' derived values a PreparedVector carries.
struct AnalyzerNeeds {
  bool similarity = false;
  bool metadata = false;
  bool temporal = false;
  bool hierarchical = false;

  // of(kind) asks for what the registered analyzer of `kind` reads (nothing when none is).
  static AnalyzerNeeds of(AlgorithmType kind);

  AnalyzerNeeds& operator|=(const AnalyzerNeeds& other) {
    similarity |= other.similarity;
    metadata |= other.metadata;
    temporal |= other.temporal;
    hierarchical |= other.hierarchical;
    return *this;
  }
  bool operator==(const AnalyzerNeeds&) const = default;
};

// TextKey is a metadata text as detection compares it: its hash first, then its bytes. A text of
// up to kInline bytes is held in the key itself, so comparing it reads no other memory; a longer
// one is viewed in the metadata it was read from. The empty key stands for a missing value.
class TextKey {
 public:
  static constexpr size_t kInline = 16;

  TextKey() = default;
  // make keys a text.
  static TextKey make(std::string_view text);

  bool present() const { return present_; }
  uint64_t hash() const { return hash_; }
  std::string_view text() const { return {size_ <= kInline ? inline_ : long_, size_}; }

  // same holds when both keys stand for the same text; a missing value is the same as nothing.
  friend bool same(const TextKey& a, const TextKey& b) {
    return a.present_ && b.present_ && a.hash_ == b.hash_ && a.size_ == b.size_ &&
           a.text() == b.text();
  }
  // matches holds when the key stands for `text`.
  bool matches(std::string_view text) const { return present_ && this->text() == text; }
  // before orders the keys of a tag set.
  friend bool before(const TextKey& a, const TextKey& b) {
    return a.hash_ != b.hash_ ? a.hash_ < b.hash_ : a.text() < b.text();
  }

 private:
  uint64_t hash_ = 0;
  uint32_t size_ = 0;
  bool present_ = false;
  union {
    char inline_[kInline] = {};
    const char* long_;
  };
};

// DerivationSettings are the settings the values derived from metadata depend on: which
// analyzers' values are needed and the keys they read. Engines with equal settings share one
// object (see intern), so a stored version's values are found again by the object's identity.
struct DerivationSettings {
  AnalyzerNeeds needs;
  std::vector<std::string> category_fields;
  std::vector<std::string> parent_fields;
  std::vector<std::string> tag_fields;
  std::vector<std::string> timestamp_fields;

  // of takes the settings from a configuration.
  static DerivationSettings of(const AutoRelationshipConfig& config, AnalyzerNeeds needs);
  // intern returns the one live object equal to `settings` in this process, made if none is.
  static std::shared_ptr<const DerivationSettings> intern(DerivationSettings settings);

  bool operator==(const DerivationSettings& other) const;
};

// DetectionValues are what detection derives from one vector's metadata under one set of
// settings; only the groups its needs ask for are filled. All keys lie in one array, in the order
// categories, parents, tag sets, path, so an analyzer comparing two vectors reads a few adjacent
// cache lines of each. Keys of long texts view the metadata, which must outlive the values.
class DetectionValues {
 public:
  // The settings they were derived under.
  std::shared_ptr<const DerivationSettings> settings;
  // Temporal: the first timestamp field that reads as a point in time (extract_timestamp without
  // its fallback to the creation time).
  std::optional<Timestamp> point_in_time;

  // Metadata: one entry per configured key, in the configuration's order. A category or parent
  // entry is the key's string value (missing when absent or not a string); a tag set is the set of
  // distinct strings of the key's array, ordered by `before` (empty when there is no tag list).
  std::span<const TextKey> categories() const { return range(0, categories_); }
  std::span<const TextKey> parents() const { return range(categories_, parents_); }
  size_t tag_set_count() const { return tag_ends_.size(); }
  std::span<const TextKey> tag_set(size_t k) const {
    const uint32_t begin = k == 0 ? parents_ : tag_ends_[k - 1];
    return range(begin, tag_ends_[k]);
  }
  // has_tag holds when tag set k holds `tag`.
  bool has_tag(size_t k, const TextKey& tag) const {
    const std::span<const TextKey> set = tag_set(k);
    auto it = std::lower_bound(set.begin(), set.end(), tag,
                               [](const TextKey& a, const TextKey& b) { return before(a, b); });
    return it != set.end() && same(*it, tag);
  }
  // fetch asks the cache for the lines a reading of these values starts with: the first keys and
  // the ends of the tag sets.
  void fetch() const {
    if (!keys_.empty()) __builtin_prefetch(keys_.data());
    if (!tag_ends_.empty()) __builtin_prefetch(tag_ends_.data());
  }
  // Hierarchical: hierarchy_path.
  std::span<const TextKey> path() const {
    return range(tag_ends_.empty() ? parents_ : tag_ends_.back(),
                 static_cast<uint32_t>(keys_.size()));
  }

  // The groups are appended in order: every category, every parent, each tag set, the path.
  void add_category(TextKey key) { keys_.push_back(key), categories_ = parents_ = size(); }
  void add_parent(TextKey key) { keys_.push_back(key), parents_ = size(); }
  void add_tag_set(const std::vector<TextKey>& keys) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
    tag_ends_.push_back(size());
  }
  void add_path_piece(TextKey key) { keys_.push_back(key); }

 private:
  uint32_t size() const { return static_cast<uint32_t>(keys_.size()); }
  std::span<const TextKey> range(uint32_t begin, uint32_t end) const {
    return std::span<const TextKey>(keys_).subspan(begin, end - begin);
  }

  std::vector<TextKey> keys_;
  uint32_t categories_ = 0;  // end of the categories
  uint32_t parents_ = 0;     // end of the parents
  std::vector<uint32_t> tag_ends_;
};

// derive_detection_values reads the values `settings` ask for from `metadata`: each needed
// analyzer's group in turn.
DetectionValues derive_detection_values(const Metadata& metadata,
                                        const DerivationSettings& settings);

// stored_values returns the values of a stored metadata version under interned `settings`,
// derived on first use and kept with the version for every later reader.
const DetectionValues* stored_values(const MetadataRecord& record,
                                     const std::shared_ptr<const DerivationSettings>& settings);

// category_path_views is the category path of `metadata` (see hierarchy_path) as views of its
// texts.
std::vector<std::string_view> category_path_views(const Metadata& metadata);

// PreparedVector is one vector as the analyzers read it under one configuration.
struct PreparedVector {
  std::string_view identifier;
  // Similarity: the embedding and its kept norm (embedding_norm in core/cosine.hpp), filled for
  // the vectors the similarity analyzer may read (see PreparedVectors). In a set prepared from the
  // store for one vector, `dot` holds instead the cosine_dot of each examined other's embedding
  // with that vector's, computed as the set was filled, and `has_dot` marks the examined others.
  std::span<const float> embedding;
  float norm = 0.0f;
  float dot = 0.0f;
  bool has_dot = false;
  // Metadata and hierarchical values; never null once the set is finished.
  const DetectionValues* values = nullptr;
  // Temporal: the derived point in time, or the vector's creation time when there is none.
  Timestamp point_in_time{};
  // Whether the index holds the entry's keys. A set prepared for one vector holds some others
  // only for the similarity analyzer, which reads them whatever their values: their keys share
  // nothing with that vector's, so no lookup would find them.
  bool keyed = true;

  std::string_view id() const { return identifier; }
};

// PreparedVectors is the set of vectors one run (or one batch) reads, each prepared once. It owns
// copies of the identifiers and of the embeddings the similarity analyzer may read, and keeps the
// stored metadata versions it derived from alive.
class PreparedVectors {
 public:
  // Every vector of a map, in the map's iteration order, each ready to be analysed against the
  // others (a batch). The map must outlive the set unchanged.
  PreparedVectors(const VectorMap& vectors, const AutoRelationshipConfig& config,
                  AnalyzerNeeds needs);
  // The vectors of `others`, in the map's iteration order, then `vector`, the one to analyse.
  PreparedVectors(const QuarnVector& vector, const VectorMap& others,
                  const AutoRelationshipConfig& config, AnalyzerNeeds needs);
  // An empty set under interned `settings`, filled with add() and then finish(). Values a stored
  // version kept from an earlier run under the same settings are reused, new ones kept there.
  explicit PreparedVectors(std::shared_ptr<const DerivationSettings> settings);

  // Releases the stored versions it kept, fetching their reference counts ahead.
  ~PreparedVectors();
  PreparedVectors(const PreparedVectors&) = delete;
  PreparedVectors& operator=(const PreparedVectors&) = delete;

  // reserve makes room for `count` vectors and `floats` embedding values.
  void reserve(size_t count, size_t floats);
  // add appends a stored vector: `metadata` is its stored version (null when empty, or when no
  // analyzer reads its values), `embedding` (possibly empty) is copied, and `dot`, when given, is
  // its dot product with the vector to analyse (see PreparedVector::dot); `keyed` whether the
  // index holds its keys. `time` is its creation time, which stands for its point in time when
  // its metadata holds none; an entry added without its metadata is given its point in time.
  void add(std::string_view id, Timestamp time,
           const std::shared_ptr<const MetadataRecord>& metadata, std::span<const float> embedding,
           float norm, std::optional<float> dot, bool keyed = true);
  // finish makes the entries readable once every vector is added, and indexes their keys. With
  // `only_last_analysed` the set serves only the analysis of its last entry (analyze_vector), and
  // indexes no more keys than that one looks up.
  void finish(bool only_last_analysed = false);
  // values_for returns the values of a stored version (null for empty metadata) under this
  // set's settings, derived on first use and kept with the version: what add() will read for it.
  const DetectionValues* values_for(const std::shared_ptr<const MetadataRecord>& record);

  // use_given_dots makes the similarity analyzer read the dots given to add() instead of the
  // embeddings, examining exactly the entries given one (which must come first). A set prepared
  // for one stored vector leaves out the others examined in vain: an entry is all it costs.
  void use_given_dots() { dots_precomputed_ = true; }
  // dots_precomputed tells whether the similarity analyzer reads PreparedVector::dot.
  bool dots_precomputed() const { return dots_precomputed_; }
  // ids_distinct tells whether no two entries share an identifier (true of a set from the store).
  bool ids_distinct() const { return ids_distinct_; }

  size_t size() const { return entries_.size(); }
  const PreparedVector& operator[](size_t i) const { return entries_[i]; }
  std::span<const PreparedVector> entries() const { return entries_; }
  // index holds the keys of every entry that the settings' needs ask for (built by finish).
  const MatchIndex& index() const { return *index_; }

 private:
  // from_map fills the set from vectors that outlive it: `analysed` is the index of the one
  // vector to analyse, or every index when it is vectors.size(). The similarity analyzer reads no
  // other beyond the first `max_analysis_candidates` + 1 entries (the + 1 for the entry a run
  // leaves out), so only those embeddings are read.
  void from_map(const std::vector<const QuarnVector*>& vectors,
                const AutoRelationshipConfig& config, AnalyzerNeeds needs, size_t analysed);
  // build_index indexes the finished entries' keys: those every entry may look up, or only
  // those `only_for` may (see MatchIndex::build).
  void build_index(const PreparedVector* only_for);

  std::shared_ptr<const DerivationSettings> settings_;
  std::vector<PreparedVector> entries_;
  // Where each entry's identifier and copied embedding lie in ids_ and embeddings_ (the spans are
  // set by finish, once neither grows any more). Full-width offsets: the identifiers of one run
  // may well exceed 4 GiB in total on a machine that holds that many vectors.
  std::vector<std::pair<size_t, size_t>> id_at_;
  std::vector<std::pair<size_t, size_t>> embedding_at_;
  std::string ids_;
  std::vector<float> embeddings_;
  std::vector<std::shared_ptr<const MetadataRecord>> records_;
  std::vector<std::shared_ptr<const DetectionValues>> owned_values_;
  const DetectionValues* empty_values_ = nullptr;
  std::unique_ptr<const MatchIndex> index_;
  bool dots_precomputed_ = false;
  bool ids_distinct_ = false;
};

// OtherVectors is the map of others one analysis reads: a view of prepared vectors with at most one
// entry left out, so a batch run hands every vector the others without copying any of them.
class OtherVectors {
 public:
  // Every entry of `all` but the one at `excluded`, which must be an index of `all`.
  OtherVectors(const PreparedVectors& all, size_t excluded);

  size_t size() const { return before_.size() + after_.size(); }
  // may_hold is false when no other can have the analysed vector's identifier, so analyzers need
  // not compare identifiers to skip it.
  bool may_hold_analysed() const { return may_hold_analysed_; }
  // dots_precomputed: see PreparedVectors.
  bool dots_precomputed() const { return dots_precomputed_; }

  // visit calls fn(const PreparedVector&) for every entry in order while fn returns true.
  template <class Fn>
  void visit(Fn&& fn) const {
    for (const PreparedVector& v : before_) {
      if (!fn(v)) return;
    }
    for (const PreparedVector& v : after_) {
      if (!fn(v)) return;
    }
  }
  // The set the others come from, the position of the entry left out, and the set's indexes of
  // keys (see MatchIndex): an analyzer that looks its matches up visits the entries at the
  // positions it finds, skipping `excluded()`.
  const PreparedVectors& all() const { return *all_; }
  Position excluded() const { return excluded_; }
  const MatchIndex& index() const;

 private:
  const PreparedVectors* all_;
  Position excluded_;
  std::span<const PreparedVector> before_;
  std::span<const PreparedVector> after_;
  bool may_hold_analysed_;
  bool dots_precomputed_;
};

}  // namespace quarndb
