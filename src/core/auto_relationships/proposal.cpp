#include "core/auto_relationships/proposal.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quarndb {

RelationshipAnalyzer::Candidates materialise(const std::vector<BestProposals::Ranked>& found,
                                             const Subject& vector, const DetectionRows& others,
                                             AlgorithmType kind) {
  RelationshipAnalyzer::Candidates out;
  out.reserve(found.size());
  for (const auto& ranked : found) {
    const Proposal& p = ranked.item;
    const std::string_view other = others.id(p.other);
    RelationshipCandidate c;
    c.source_id = std::string(p.from_other ? other : vector.id);
    c.target_id = std::string(p.from_other ? vector.id : other);
    c.relationship_type = p.type;
    c.strength = p.strength;
    c.confidence = p.confidence;
    c.algorithm = kind;
    c.score = p.score;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quarndb
