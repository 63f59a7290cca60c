// KeyedHash: SipHash-1-3 under a 128-bit key of its own, drawn from the operating system when it is
// made, for the hash tables that hold caller-chosen identifiers: a caller cannot choose
// identifiers that all land in one shard or one slot group. KeyEqual compares keys with the views
// a lookup makes of them.
//
//   KeyedHash hash;
//   size_t h = hash(std::string_view("doc1"));  // the same for this object, another for another
#pragma once

#include <cstdint>
#include <string_view>

#include "core/random.hpp"
#include "core/siphash.hpp"

namespace quarndb {

// KeyedHash hashes text keys. Every bit of a SipHash result depends on every bit of the key, so
// tables use it unmixed.
class KeyedHash {
 public:
  using is_transparent = void;
  using is_avalanching = void;

  KeyedHash() { fill_random(key_, sizeof key_); }

  size_t operator()(std::string_view key) const {
    SipHasher13 h(key_[0], key_[1]);
    h.update(key);
    return h.finish();
  }

 private:
  uint64_t key_[2];
};

// KeyEqual compares a stored key with a lookup's view of it, so that a lookup copies no text.
struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a == b;
  }
};

}  // namespace quarndb
