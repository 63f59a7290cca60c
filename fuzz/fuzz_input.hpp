// FuzzInput: reads the values a fuzz target needs from its input bytes, in order. Every byte
// sequence is a valid input: once the bytes run out every read gives zero, so a mutated input never
// fails to decode, it only decodes to something else.
//
//   FuzzInput in(data, size);
//   while (!in.empty()) run(in.below(kOperationCount), in);
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace quarndb::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }

  uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  // below gives a value in [0, n); n must not be 0.
  uint64_t below(uint64_t n) { return byte() % n; }

  bool flag() { return (byte() & 1) != 0; }

  uint64_t u64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{byte()} << (8 * i);
    return value;
  }

  // number gives a 32-bit float, usually one of the values where the rules change (zeros of both
  // signs, the non-finite ones, extremes), otherwise any bit pattern.
  float number() {
    static constexpr float kNumbers[] = {0.0f,
                                         -0.0f,
                                         1.0f,
                                         -1.0f,
                                         0.5f,
                                         0.25f,
                                         2.0f,
                                         -3.0f,
                                         0.8f,
                                         std::numeric_limits<float>::denorm_min(),
                                         std::numeric_limits<float>::max(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         1.00000012f};  // the float after 1
    const uint8_t choice = byte();
    if (choice < std::size(kNumbers)) return kNumbers[choice];
    if (choice < 128) return static_cast<float>(choice - 64) / 8.0f;
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{byte()} << (8 * i);
    return std::bit_cast<float>(bits);
  }

  // text gives up to `max_length` bytes, its length read first.
  std::string_view text(size_t max_length) {
    size_t length = std::min<size_t>({byte() % (max_length + 1), size_});
    std::string_view result(reinterpret_cast<const char*>(data_), length);
    data_ += length;
    size_ -= length;
    return result;
  }

  // rest gives every byte not read yet.
  std::string_view rest() {
    std::string_view result(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return result;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace quarndb::fuzz
