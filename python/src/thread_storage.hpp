// prepare_thread: the thread-local storage the C++ runtime uses, made ready on a thread before the
// module does any work there.
//
//   // First thing in every entry point (errors.hpp's guarded does it):
//   if (!prepare_thread()) return PyErr_NoMemory();
//
// libstdc++ is loaded by dlopen, so glibc gives each thread the runtime's thread-local block (its
// per-thread exception state) lazily, at the thread's first throw, and when that allocation fails
// it ends the process ("cannot allocate memory for thread-local data") rather than report it. When
// the first throw is a std::bad_alloc, memory has just run out, and the end is all but certain.
// So the block is made when a thread first enters the module, right after an allocation of more
// than it needs succeeded and was given back: when memory is that short the call raises
// MemoryError without touching the block.
//
// The module's own thread-local state is small, trivially destructible and static (initial-exec):
// glibc makes it with the thread, so reading it allocates nothing and registers no destructor.
// Larger per-thread buffers are made as ordinary allocations (core/per_thread.hpp).
#pragma once

namespace quarndb::py {

// prepare_thread makes this thread's runtime block on its first successful call on the thread and
// returns true; false when memory is too short to make it. Later calls cost one thread-local read.
bool prepare_thread() noexcept;

}  // namespace quarndb::py
