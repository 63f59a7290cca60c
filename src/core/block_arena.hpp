// BlockArena: the memory of a vector store's embedding blocks. Blocks are equal slots carved from
// 2 MiB chunks that the kernel is asked to back with huge pages, so a scan streams through memory
// without stopping at every 4 KiB page; a small store takes single-block allocations instead, so
// it does not pay for a whole chunk. A block that would leave much of a chunk unused (any block
// above half a chunk) is mapped on its own, sized to the block.
//
// A caller that reads its blocks one after another (a shard, scanned block by block) names the
// block it filled last: the slot right after it is handed out when free, and a new place keeps a
// run of slots behind the block for the caller's next ones. Blocks next to each other are read as
// one stream, which the processor fetches ahead of the scan across block boundaries.
//
//   BlockArena arena;
//   float* block = arena.allocate(block_bytes);  ...  arena.release(block);
//
// Thread safety: every member may be called from any thread; each holds the arena's own lock and
// calls nothing else, so callers may hold their own locks around it.
//
// Invariants: every slot is 64-byte aligned and `slot_bytes` long (the same for every block in use;
// an allocation may ask for another length only when none is);
// a chunk is returned to the system as soon as none of its slots is in use, except one spare.
// Every mapping of one arena is mapping_bytes(slot_bytes) long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/locks.hpp"

namespace quarndb {

class BlockArena {
 public:
  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena();

  // allocate returns a block of `slot_bytes` bytes (the same on every call while a block is in
  // use); throws std::bad_alloc when the system has no memory. `after` is the caller's previous
  // block or null; when the block cannot follow it, up to `run - 1` slots behind the new block are
  // kept free for the caller's next blocks (the caller bounds what they may cost).
  float* allocate(size_t slot_bytes, const float* after = nullptr, size_t run = 1);
  // release gives back a block allocate returned. It allocates nothing, so a removal that hands a
  // block back cannot fail however little memory is left.
  void release(float* block);

  // mapping_bytes is the length of each mapping that holds blocks of `slot_bytes`: a 2 MiB chunk of
  // many slots, or the slot rounded up to whole pages when a chunk would leave more than a
  // sixteenth of itself unused.
  static size_t mapping_bytes(size_t slot_bytes);

 private:
  struct Chunk {
    size_t bytes = 0;
    bool mapped = false;         // a mapping of mapping_bytes, else one block of aligned_alloc
    uint32_t slots = 1;          // blocks it holds
    uint32_t fresh = 0;          // blocks never handed out start here
    uint32_t used = 0;           // blocks handed out now
    // Blocks handed back; room for every slot but one is reserved with the chunk, so handing a
    // block back never allocates.
    std::vector<uint32_t> free;
    // Whether each slot below `fresh` is handed out; slots below `fresh` neither handed out nor in
    // `free` are kept for the block before them.
    std::vector<bool> in_use;
  };

  // take hands out `slot` of `chunk`, which lies at `base`.
  float* take(char* base, Chunk& chunk, uint32_t slot) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // follow hands out the slot right after `after` when it is free, else returns null.
  float* follow(const float* after) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  void free_chunk(char* base, const Chunk& chunk);

  Mutex mutex_;
  size_t slot_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t mapping_bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t blocks_in_use_ ABSL_GUARDED_BY(mutex_) = 0;
  // Keyed by base address, so a block finds its chunk with one ordered lookup.
  std::map<char*, Chunk> chunks_ ABSL_GUARDED_BY(mutex_);
  // One emptied mapping is kept for the next one needed, so removing and adding vectors around a
  // chunk's boundary does not map and clear fresh memory each time.
  char* spare_ ABSL_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace quarndb
