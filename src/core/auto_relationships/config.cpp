#include "core/auto_relationships/config.hpp"

#include <algorithm>

namespace quarndb {

std::string_view to_string(AlgorithmType kind) {
  switch (kind) {
    case AlgorithmType::Similarity:
      return "similarity";
    case AlgorithmType::Metadata:
      return "metadata";
    case AlgorithmType::Temporal:
      return "temporal";
    case AlgorithmType::Hierarchical:
      return "hierarchical";
    case AlgorithmType::Semantic:
      return "semantic";
  }
  return "similarity";
}

std::string_view variant_name(AlgorithmType kind) {
  switch (kind) {
    case AlgorithmType::Similarity:
      return "Similarity";
    case AlgorithmType::Metadata:
      return "Metadata";
    case AlgorithmType::Temporal:
      return "Temporal";
    case AlgorithmType::Hierarchical:
      return "Hierarchical";
    case AlgorithmType::Semantic:
      return "Semantic";
  }
  return "Similarity";
}

std::optional<AlgorithmType> algorithm_type_from_name(std::string_view name) {
  // Full Unicode lower-casing maps no non-ASCII character onto a letter of the five names (the only
  // non-ASCII capital that lowers to an ASCII letter is KELVIN SIGN, to "k", which none of them
  // holds), so an ASCII fold that rejects every non-ASCII byte answers the same.
  std::string lowered;
  lowered.reserve(name.size());
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (AlgorithmType kind : kAllAlgorithmTypes) {
    if (lowered == to_string(kind)) return kind;
  }
  return std::nullopt;
}

bool AutoRelationshipConfig::lists(AlgorithmType kind) const {
  return std::find(algorithms.begin(), algorithms.end(), kind) != algorithms.end();
}

}  // namespace quarndb
