// ShardedMap: the concurrent hash map of the stores. Keys are spread over a fixed number of shards,
// each a flat hash table under its own reader-writer lock; the outer class only picks the shard.
//
//   ShardedMap<std::string, QuarnVector> map;
//   map.insert_if_absent("a", vector);
//   std::optional<QuarnVector> copy = map.get("a");  // tests/cpp/header_examples_test.cpp
//
// Thread safety: every member may be called from any thread. Each call holds at most one shard
// lock at a time and releases it before returning; callbacks run under that lock and must not call
// back into the same map. Each shard's table is ABSL_GUARDED_BY its own lock, which clang checks
// (core/locks.hpp).
//
// Invariants: a key lives in the shard its hash selects; keys compare byte for byte; the hash is
// SipHash-1-3 with a 128-bit key drawn from the operating system for every map, so iteration order
// differs between maps but is stable for one unchanged map. A removal that leaves a shard's table
// under an eighth full shrinks it, so a map gives its memory back as it empties.
//
// Out of memory: an insertion that throws std::bad_alloc leaves the map as it was (FlatMap's
// insertion has no effect then), and nothing else allocates: removals never throw (a shrink that
// cannot allocate leaves the table as it is), so a caller can undo an insertion by erasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flat_map.hpp"
#include "core/locks.hpp"
#include "core/random.hpp"
#include "core/siphash.hpp"

namespace quarndb {

// shard_count is the smallest power of two at least four times the logical processor count (four
// when unknown), computed once per process.
size_t shard_count();

// KeyedHash hashes text keys and ordered pairs of text keys with the map's own SipHash key. Every
// bit of a SipHash result depends on every bit of the key, so tables use it unmixed.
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
  size_t operator()(const std::pair<std::string, std::string>& key) const {
    return (*this)(std::pair<std::string_view, std::string_view>(key.first, key.second));
  }
  size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    // The first length keeps ("ab", "c") and ("a", "bc") apart.
    SipHasher13 h(key_[0], key_[1]);
    const uint64_t first_len = key.first.size();
    h.update(&first_len, sizeof first_len);
    h.update(key.first);
    h.update(key.second);
    return h.finish();
  }

 private:
  uint64_t key_[2];
};

// KeyEqual compares keys with the views a lookup makes of them: a pair of texts with a pair of
// views compares member by member, so looking a pair up copies neither text.
struct KeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a == b;
  }
  template <class A1, class A2, class B1, class B2>
  bool operator()(const std::pair<A1, A2>& a, const std::pair<B1, B2>& b) const {
    return a.first == b.first && a.second == b.second;
  }
};

// ShardedMap is a hash map split into shards under reader-writer locks.
template <class K, class V>
class ShardedMap {
 private:
  // Hashed is a key looked up with its hash already known: a lookup hashes its key once, the high
  // bits pick the shard and the shard's table takes the same hash along.
  template <class Key>
  struct Hashed {
    const Key& key;
    size_t hash;
  };
  struct TableHash {
    using is_transparent = void;
    using is_avalanching = void;
    KeyedHash keyed;
    template <class Key>
    size_t operator()(const Key& key) const {
      return keyed(key);
    }
    template <class Key>
    size_t operator()(const Hashed<Key>& key) const {
      return key.hash;
    }
  };
  struct TableEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return KeyEqual()(a, b);
    }
    template <class A, class Key>
    bool operator()(const A& a, const Hashed<Key>& b) const {
      return KeyEqual()(a, b.key);
    }
    template <class Key, class B>
    bool operator()(const Hashed<Key>& a, const B& b) const {
      return KeyEqual()(a.key, b);
    }
  };

 public:
  using Table = FlatMap<K, V, TableHash, TableEqual>;

  // Every shard's table hashes with the map's own key, so that a lookup hashes its key once.
  ShardedMap() : shards_(shard_count()) {
    for (Shard& s : shards_) {
      WriteLock lock(s.mutex);
      s.table = Table(0, TableHash{hash_});
    }
  }

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // get returns a copy of the value stored under `key`, made under the shard's read lock.
  template <class Key>
  std::optional<V> get(const Key& key) const {
    const size_t hash = hash_(key);
    const Shard& s = shard_at(hash);
    ReadLock lock(s.mutex);
    auto it = s.table.find(Hashed<Key>{key, hash});
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  }

  template <class Key>
  bool contains(const Key& key) const {
    const size_t hash = hash_(key);
    const Shard& s = shard_at(hash);
    ReadLock lock(s.mutex);
    return s.table.find(Hashed<Key>{key, hash}) != s.table.end();
  }

  // read calls fn(const V*) under the shard's read lock (nullptr when absent) and returns its
  // result.
  template <class Key, class Fn>
  auto read(const Key& key, Fn&& fn) const {
    const size_t hash = hash_(key);
    const Shard& s = shard_at(hash);
    ReadLock lock(s.mutex);
    auto it = s.table.find(Hashed<Key>{key, hash});
    return fn(it == s.table.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // write calls fn(V*) under the shard's write lock (nullptr when absent) and returns its result:
  // the relationship store repoints index entries at records its compaction moved.
  template <class Key, class Fn>
  auto write(const Key& key, Fn&& fn) {
    const size_t hash = hash_(key);
    Shard& s = shard_at(hash);
    WriteLock lock(s.mutex);
    auto it = s.table.find(Hashed<Key>{key, hash});
    return fn(it == s.table.end() ? static_cast<V*>(nullptr) : &it->second);
  }

  // insert_if_absent stores the value unless the key is present; returns whether it stored it.
  bool insert_if_absent(K key, V value) {
    Shard& s = shard_for(key);
    WriteLock lock(s.mutex);
    return s.table.try_emplace(std::move(key), std::move(value)).second;
  }

  // insert_or_assign stores the value, replacing any value under the key.
  void insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    WriteLock lock(s.mutex);
    s.table.insert_or_assign(std::move(key), std::move(value));
  }

  // take removes the entry and returns its value, or nothing when the key is absent.
  template <class Key>
  std::optional<V> take(const Key& key) {
    const size_t hash = hash_(key);
    Shard& s = shard_at(hash);
    WriteLock lock(s.mutex);
    auto it = s.table.find(Hashed<Key>{key, hash});
    if (it == s.table.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    s.table.erase(it);
    shrink_if_mostly_empty(s.table);
    return value;
  }

  template <class Key>
  bool erase(const Key& key) {
    const size_t hash = hash_(key);
    Shard& s = shard_at(hash);
    WriteLock lock(s.mutex);
    auto it = s.table.find(Hashed<Key>{key, hash});
    if (it == s.table.end()) return false;
    s.table.erase(it);
    shrink_if_mostly_empty(s.table);
    return true;
  }

  // size adds up the shard sizes one shard at a time: not one snapshot under concurrent writes.
  size_t size() const {
    size_t total = 0;
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      total += s.table.size();
    }
    return total;
  }

  // capacity adds up the entries the shards' tables have room for, one shard at a time.
  size_t capacity() const {
    size_t total = 0;
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      total += s.table.bucket_count();
    }
    return total;
  }

  // for_each calls fn(key, value) for every entry, shard by shard under each shard's read lock.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      ReadLock lock(s.mutex);
      for (const auto& [key, value] : s.table) fn(key, value);
    }
  }

 private:
  struct Shard {
    mutable SharedMutex mutex;
    Table table ABSL_GUARDED_BY(mutex);
  };

  // Bits 32 and up of the hash pick the shard; the tables place entries by the highest bits,
  // which reach down to bit 32 only in a table of more than 2^31 slot groups, and sort them
  // within a group by the lowest byte.
  Shard& shard_at(size_t hash) { return shards_[(hash >> 32) & (shards_.size() - 1)]; }
  const Shard& shard_at(size_t hash) const { return shards_[(hash >> 32) & (shards_.size() - 1)]; }
  template <class Key>
  Shard& shard_for(const Key& key) {
    return shard_at(hash_(key));
  }

  KeyedHash hash_;
  std::vector<Shard> shards_;
};

}  // namespace quarndb
