#include "core/records.hpp"

#include <array>

#include "core/random.hpp"

namespace quarndb {

Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string_view to_string(RelationshipType type) {
  switch (type) {
    case RelationshipType::Semantic:
      return "semantic";
    case RelationshipType::Hierarchical:
      return "hierarchical";
    case RelationshipType::Temporal:
      return "temporal";
    case RelationshipType::Causal:
      return "causal";
    case RelationshipType::Associative:
      return "associative";
  }
  return "semantic";
}

std::string_view variant_name(RelationshipType type) {
  switch (type) {
    case RelationshipType::Semantic:
      return "Semantic";
    case RelationshipType::Hierarchical:
      return "Hierarchical";
    case RelationshipType::Temporal:
      return "Temporal";
    case RelationshipType::Causal:
      return "Causal";
    case RelationshipType::Associative:
      return "Associative";
  }
  return "Semantic";
}

std::optional<RelationshipType> relationship_type_from_name(std::string_view name) {
  // Full Unicode lower-casing maps no non-ASCII character onto the letters of the five names (the
  // only non-ASCII capital that lowers to an ASCII letter is KELVIN SIGN, to "k", which none of
  // them holds), so an ASCII fold that rejects every non-ASCII byte answers the same.
  std::string lowered;
  lowered.reserve(name.size());
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (RelationshipType type : kAllRelationshipTypes) {
    if (lowered == to_string(type)) return type;
  }
  return std::nullopt;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // Byte 0 is the most significant: the version nibble is the high half of byte 6 and the variant
  // bits are the top two bits of byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

QuarnRelationship QuarnRelationship::create(std::string source_id, std::string target_id,
                                            RelationshipType type, float strength,
                                            std::optional<Metadata> metadata) {
  QuarnRelationship r;
  r.id = new_uuid_v4();
  r.source_id = std::move(source_id);
  r.target_id = std::move(target_id);
  r.relationship_type = type;
  // Comparisons are false for NaN, so NaN passes unchanged; -0 is not below 0 and stays -0.
  if (strength < 0.0f) strength = 0.0f;
  if (strength > 1.0f) strength = 1.0f;
  r.strength = strength;
  r.metadata = metadata ? std::move(*metadata) : Metadata{};
  r.created_at = now();
  r.updated_at = r.created_at;
  return r;
}

}  // namespace quarndb
