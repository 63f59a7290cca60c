#include "core/block_arena.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace quarndb {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this many blocks in use a store allocates block by block: a chunk would be mostly empty.
constexpr size_t kBlocksBeforeChunks = 32;

}  // namespace

BlockArena::~BlockArena() {
  for (const auto& [base, chunk] : chunks_) free_chunk(base, chunk);
  if (spare_ != nullptr) munmap(spare_, kHugePage);
}

void BlockArena::free_chunk(char* base, const Chunk& chunk) {
  if (chunk.mapped) {
    munmap(base, chunk.bytes);
  } else {
    std::free(base);
  }
}

float* BlockArena::allocate(size_t slot_bytes) {
  std::lock_guard lock(mutex_);
  slot_bytes_ = slot_bytes;
  ++blocks_in_use_;
  // A chunk with room, newest first: the newest is the one still being filled.
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it) {
    Chunk& chunk = it->second;
    uint32_t slot;
    if (!chunk.free.empty()) {
      slot = chunk.free.back();
      chunk.free.pop_back();
    } else if (chunk.fresh < chunk.slots) {
      slot = chunk.fresh++;
    } else {
      continue;
    }
    ++chunk.used;
    return reinterpret_cast<float*>(it->first + slot * slot_bytes_);
  }
  Chunk chunk;
  char* base = nullptr;
  if (blocks_in_use_ > kBlocksBeforeChunks && slot_bytes_ <= kHugePage && spare_ != nullptr) {
    base = std::exchange(spare_, nullptr);
    chunk.bytes = kHugePage;
    chunk.mapped = true;
    chunk.slots = static_cast<uint32_t>(kHugePage / slot_bytes_);
  } else if (blocks_in_use_ > kBlocksBeforeChunks && slot_bytes_ <= kHugePage) {
    // Twice the size is mapped so that a 2 MiB-aligned chunk can be cut out of it.
    void* raw =
        mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      char* start = static_cast<char*>(raw);
      base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) &
                                     ~(kHugePage - 1));
      if (base > start) munmap(start, base - start);
      if (start + 2 * kHugePage > base + kHugePage) {
        munmap(base + kHugePage, start + 2 * kHugePage - (base + kHugePage));
      }
      madvise(base, kHugePage, MADV_HUGEPAGE);
      chunk.bytes = kHugePage;
      chunk.mapped = true;
      chunk.slots = static_cast<uint32_t>(kHugePage / slot_bytes_);
    }
  }
  if (base == nullptr) {
    base = static_cast<char*>(std::aligned_alloc(64, slot_bytes_));
    if (base == nullptr) {
      --blocks_in_use_;
      throw std::bad_alloc();
    }
    chunk.bytes = slot_bytes_;
  }
  chunk.fresh = 1;
  chunk.used = 1;
  chunks_.emplace(base, std::move(chunk));
  return reinterpret_cast<float*>(base);
}

void BlockArena::release(float* block) {
  std::lock_guard lock(mutex_);
  char* address = reinterpret_cast<char*>(block);
  auto it = std::prev(chunks_.upper_bound(address));
  Chunk& chunk = it->second;
  --blocks_in_use_;
  if (--chunk.used == 0) {
    if (chunk.mapped && spare_ == nullptr) {
      spare_ = it->first;
    } else {
      free_chunk(it->first, chunk);
    }
    chunks_.erase(it);
    return;
  }
  chunk.free.push_back(static_cast<uint32_t>((address - it->first) / slot_bytes_));
}

}  // namespace quarndb
