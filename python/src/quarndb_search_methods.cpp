#include "quarndb_search_methods.hpp"

#include <optional>
#include <string>
#include <vector>

#include "entry.hpp"
#include "extract.hpp"
#include "py_values.hpp"
#include "quarndb_class.hpp"
#include "search_params.hpp"
#include "search_result.hpp"

namespace quarndb::py::search_methods {
namespace {

// resolve_options fills every parameter the caller left out with its default; given values are
// used unchanged, without range checks (the core rejects a top_k of 0). Type names that match no
// type are skipped, and a list in which nothing matches means no type filter at all.
SearchOptions resolve_options(const DatabaseConfig& config, const SearchParamsFields* params) {
  SearchOptions options = SearchOptions::defaults(config);
  if (params == nullptr) return options;
  if (params->top_k) options.top_k = *params->top_k;
  if (params->include_relationships) options.include_relationships = *params->include_relationships;
  if (params->max_hops) options.max_hops = *params->max_hops;
  if (params->similarity_threshold) options.similarity_threshold = *params->similarity_threshold;
  if (params->relationship_weight) options.relationship_weight = *params->relationship_weight;
  if (params->relationship_types) {
    std::vector<RelationshipType> types;
    for (const std::string& name : *params->relationship_types) {
      if (const std::optional<RelationshipType> type = relationship_type_from_name(name)) {
        types.push_back(*type);
      }
    }
    if (!types.empty()) options.relationship_types = std::move(types);
  }
  return options;
}

constexpr Param kSearchParams[] = {
    {"query", ArgKind::Float32Array, Omitted::Required},
    {"params", ArgKind::SearchParams, Omitted::None},
};
constexpr Signature kSearchSignature{"QuarnDB.search()", kSearchParams};

// The params object stays borrowed shared for the whole call, so a finalizer that runs while the
// results are built cannot change it under the search.
PyRef search(const QuarnDB& db, const BoundArgs& args) {
  std::optional<SharedParamsBorrow> params;
  if (const SearchParamsArg* given = args.get_if<SearchParamsArg>(1)) {
    params.emplace(given->params.get());
  }
  // No Python code runs until the search returns, so the array is not copied here: the search
  // itself copies the query first, which also guards against another thread writing the array
  // meanwhile (NumPy releases the interpreter lock inside its loops).
  const ArrayFloats query(args.get<ArrayArg>(0).array.get(), true);
  const SearchOptions options = resolve_options(db.config(), params ? &params->fields() : nullptr);
  Result<std::vector<RankedHit>> hits = db.search_ranked(query.span(), options);
  if (!hits) raise_core_error("Search failed: ", hits.error());

  return new_list(*hits, [](RankedHit& hit) {
    return new_search_result({std::move(hit.id), hit.similarity_score, hit.combined_score,
                              std::string(to_string(hit.source)), hit.hop_count});
  });
}

}  // namespace

const PyMethodDef kSearch =
    quarndb_method_def<kSearchSignature, search, "Search for similar vectors">();

}  // namespace quarndb::py::search_methods
