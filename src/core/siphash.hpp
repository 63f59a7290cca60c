// SipHash, the hash under KeyedHash (keyed_hash.hpp): a keyed hash, so that whoever does not know
// the key cannot choose inputs that collide.
//
//   SipHasher13 h(k0, k1); h.update(bytes, n); uint64_t digest = h.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarndb {

// SipHasher is SipHash-c-d over a byte stream; the tables use SipHash-1-3, and SipHash-2-4 exists
// so the shared code can be checked against the published reference vectors.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void update(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    while (size > 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_len_);
      --size;
      if (++tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
      }
    }
  }
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  uint64_t finish() {
    const uint64_t last = tail_ | (static_cast<uint64_t>(total_ & 0xff) << 56);
    compress(last);
    v2_ ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  int tail_len_ = 0;
  uint64_t total_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace quarndb
