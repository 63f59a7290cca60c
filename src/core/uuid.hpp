// Uuid: a 128-bit identifier kept in its 16 bytes and written out as its 36-character lower-case
// text only when it is read, so that a relationship does not carry a heap string for it.
//
//   const Uuid id = Uuid::random_v4();
//   id.text().size() == 36
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quarndb {

struct Uuid {
  // bytes[0] is the most significant byte, the first written out.
  std::array<uint8_t, 16> bytes{};

  // random_v4 draws a random version-4 UUID (variant bits 10).
  static Uuid random_v4();

  // text writes the 8-4-4-4-12 lower-case hexadecimal form.
  std::string text() const;
};

}  // namespace quarndb
