// prepare_thread: the thread-local storage this module and the C++ runtime use, made ready on a
// thread before the module does any work there.
//
//   prepare_thread();  // first thing in every entry point (errors.hpp's guarded does it)
//
// The module and libstdc++ are loaded by dlopen, so glibc gives each thread their thread-local
// blocks lazily, at the thread's first access, and when that allocation fails it aborts the
// process ("cannot allocate memory for thread-local data") rather than report it. The first access
// to libstdc++'s block is the runtime's per-thread exception state, taken by the thread's first
// throw: when that throw is a std::bad_alloc, memory has just run out, and the abort is all but
// certain. Touching both blocks when a thread enters the module moves those allocations to a
// moment when memory is normally still there, so the first failed allocation is an ordinary
// MemoryError.
#pragma once

namespace quarndb::py {

// prepare_thread allocates this thread's blocks on its first call on the thread; later calls cost
// one thread-local read.
void prepare_thread() noexcept;

}  // namespace quarndb::py
