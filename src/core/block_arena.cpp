#include "core/block_arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace quarndb {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this many blocks in use a store allocates block by block: a chunk would be mostly empty.
constexpr size_t kBlocksBeforeChunks = 32;

// map_pages maps `bytes` (a whole number of pages) of fresh memory, or returns null. A mapping of a
// huge page or more starts on a huge-page boundary and asks to be backed by huge pages: the kernel
// backs only the huge pages that lie wholly inside it, so none reaches past its end.
char* map_pages(size_t bytes) {
  if (bytes < kHugePage) {
    void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return raw == MAP_FAILED ? nullptr : static_cast<char*>(raw);
  }
  // A huge page more is mapped so that an aligned start can be cut out of it.
  const size_t span = bytes + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(raw);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) &
                                       ~(kHugePage - 1));
  if (base > start) munmap(start, base - start);
  if (start + span > base + bytes) munmap(base + bytes, start + span - (base + bytes));
  madvise(base, bytes, MADV_HUGEPAGE);
  return base;
}

}  // namespace

size_t BlockArena::mapping_bytes(size_t slot_bytes) {
  // A chunk holds whole slots; what is left over at its end is never used but is resident once the
  // kernel backs the chunk with a huge page. A slot that would leave more than a sixteenth of its
  // chunk unused (every slot above half a chunk does) gets pages of its own instead, which waste
  // less than a page.
  if (slot_bytes > kHugePage / 2 || kHugePage % slot_bytes > kHugePage / 16) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (slot_bytes + page - 1) / page * page;
  }
  return kHugePage;
}

BlockArena::~BlockArena() {
  for (const auto& [base, chunk] : chunks_) free_chunk(base, chunk);
  if (spare_ != nullptr) munmap(spare_, mapping_bytes_);
}

void BlockArena::free_chunk(char* base, const Chunk& chunk) {
  if (chunk.mapped) {
    munmap(base, chunk.bytes);
  } else {
    std::free(base);
  }
}

float* BlockArena::take(char* base, Chunk& chunk, uint32_t slot) {
  chunk.in_use[slot] = true;
  ++chunk.used;
  ++blocks_in_use_;
  return reinterpret_cast<float*>(base + slot * slot_bytes_);
}

float* BlockArena::follow(const float* after) {
  const char* address = reinterpret_cast<const char*>(after);
  auto it = std::prev(chunks_.upper_bound(const_cast<char*>(address)));
  Chunk& chunk = it->second;
  const uint32_t slot = static_cast<uint32_t>((address - it->first) / slot_bytes_) + 1;
  if (slot >= chunk.slots) return nullptr;
  if (slot == chunk.fresh) {
    ++chunk.fresh;
  } else if (slot > chunk.fresh || chunk.in_use[slot]) {
    return nullptr;
  } else if (auto freed = std::find(chunk.free.begin(), chunk.free.end(), slot);
             freed != chunk.free.end()) {
    chunk.free.erase(freed);
  }
  return take(it->first, chunk, slot);
}

float* BlockArena::allocate(size_t slot_bytes, const float* after, size_t run) {
  MutexLock lock(mutex_);
  if (slot_bytes != slot_bytes_) {
    // Only a store whose first vector failed to be stored asks for another length: its spare
    // mapping has the old length, which would not hold the new chunk.
    if (spare_ != nullptr) munmap(std::exchange(spare_, nullptr), mapping_bytes_);
    slot_bytes_ = slot_bytes;
    mapping_bytes_ = mapping_bytes(slot_bytes);
  }
  if (after != nullptr) {
    if (float* next = follow(after)) return next;
  }
  // A chunk with room, newest first: the newest is the one still being filled.
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    Chunk& chunk = it->second;
    uint32_t slot;
    if (!chunk.free.empty()) {
      slot = chunk.free.back();
      chunk.free.pop_back();
    } else if (chunk.fresh < chunk.slots) {
      slot = chunk.fresh;
      chunk.fresh = static_cast<uint32_t>(std::min<size_t>(chunk.slots, slot + run));
    } else {
      continue;
    }
    return take(it->first, chunk, slot);
  }
  Chunk chunk;
  char* base = nullptr;
  // A slot with pages of its own wastes no more alone than in a store of many, so it is mapped
  // from the first block on; a chunk of many slots waits until enough blocks fill it.
  const bool own_pages = mapping_bytes_ != kHugePage;
  if (own_pages || blocks_in_use_ >= kBlocksBeforeChunks) {
    base = spare_ != nullptr ? std::exchange(spare_, nullptr) : map_pages(mapping_bytes_);
    if (base != nullptr) {
      chunk.bytes = mapping_bytes_;
      chunk.mapped = true;
      chunk.slots = static_cast<uint32_t>(mapping_bytes_ / slot_bytes_);
    }
  }
  if (base == nullptr) {
    base = static_cast<char*>(std::aligned_alloc(64, slot_bytes_));
    if (base == nullptr) throw std::bad_alloc();
    chunk.bytes = slot_bytes_;
  }
  chunk.fresh = static_cast<uint32_t>(std::min<size_t>(chunk.slots, run));
  // The new memory is given back when its bookkeeping cannot be allocated, so a failed allocate
  // leaves the arena as it was.
  try {
    chunk.in_use.assign(chunk.slots, false);
    // At most every slot but the one handed out now is ever free while the chunk lives.
    chunk.free.reserve(chunk.slots - 1);
    auto [it, inserted] = chunks_.emplace(base, std::move(chunk));
    return take(base, it->second, 0);
  } catch (...) {
    free_chunk(base, chunk);
    throw;
  }
}

void BlockArena::release(float* block) {
  MutexLock lock(mutex_);
  char* address = reinterpret_cast<char*>(block);
  auto it = std::prev(chunks_.upper_bound(address));
  Chunk& chunk = it->second;
  --blocks_in_use_;
  const uint32_t slot = static_cast<uint32_t>((address - it->first) / slot_bytes_);
  chunk.in_use[slot] = false;
  if (--chunk.used == 0) {
    if (chunk.mapped && spare_ == nullptr) {
      spare_ = it->first;
    } else {
      free_chunk(it->first, chunk);
    }
    chunks_.erase(it);
    return;
  }
  chunk.free.push_back(slot);
}

}  // namespace quarndb
