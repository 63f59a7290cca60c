#include "core/uuid.hpp"

#include "core/random.hpp"

namespace quarndb {

Uuid Uuid::random_v4() {
  Uuid id;
  fill_random_batched(id.bytes.data(), id.bytes.size());
  // The version nibble is the high half of byte 6 and the variant bits are the top two bits of
  // byte 8.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash is already there
    out[at++] = kHex[bytes[i] >> 4];
    out[at++] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace quarndb
