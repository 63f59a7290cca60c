// FlatMap and FlatSet: the open-addressing hash tables of the stores (a shard's rows, the
// relationship store's node and pair indexes) and of the search's and detection's working sets.
// They are Boost.Unordered's flat containers because an insertion that fails, a growth whose
// allocation throws std::bad_alloc included, has no effect: the new table is built beside the old
// one, the new entry placed first, and the old table is given up only once nothing can fail.
// Debian's Abseil 20220623 sets a table's new capacity before it allocates the new slots, so a
// failed growth leaves the table corrupt and even destroying it frees memory it does not own.
//
//   FlatMap<std::string, int> counts;
//   counts.try_emplace("a", 1);  // throws std::bad_alloc with `counts` as it was, or inserts
//
// A hash function that declares `using is_avalanching = void;` (every bit of its result depends on
// every bit of the key, as SipHash's do) is used as it is; any other is mixed once more by the
// table. Transparent lookups work when both the hash and the equality declare `is_transparent`.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>

namespace quarndb {

template <class K, class V, class Hash = boost::hash<K>, class Equal = std::equal_to<K>,
          class Allocator = std::allocator<std::pair<const K, V>>>
using FlatMap = boost::unordered_flat_map<K, V, Hash, Equal, Allocator>;

template <class K, class Hash = boost::hash<K>, class Equal = std::equal_to<K>>
using FlatSet = boost::unordered_flat_set<K, Hash, Equal>;

// shrink_if_mostly_empty rebuilds a table under an eighth full at the smallest capacity that holds
// its entries, so that a table gives its memory back as it empties. A table is left at least 7/16
// full by a rebuild or a growth, so at least 5/16 of its capacity is removed before the next
// rebuild, which rehashes under an eighth: a constant cost per removal, and a small one. Small
// tables are left alone. A rebuild that cannot allocate has no effect (the table is left as it
// is), so a removal that calls this never fails.
template <class Table>
void shrink_if_mostly_empty(Table& table) noexcept {
  constexpr size_t kShrinkFrom = 64;
  if (table.bucket_count() < kShrinkFrom || table.size() >= table.bucket_count() / 8) return;
  try {
    table.rehash(0);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace quarndb
