// PerThread<T>: one T for each thread that asks for it, made on the thread's first get() and
// destroyed when the thread ends. A buffer reused from call to call on a thread lives here rather
// than in a thread_local.
//
//   static PerThread<Scratch> per_thread;
//   Scratch local;
//   Scratch* scratch = per_thread.get();
//   if (scratch == nullptr) scratch = &local;  // memory is out: do without the reused one
//
// Why not thread_local: in a module loaded by dlopen, glibc gives each thread the module's
// thread-local block at the thread's first access, and registers the destructor of a thread_local
// with a destructor at its first use; both allocate, and glibc ends the process when that fails.
// The T here is an ordinary allocation, reported when it fails, and kept under a pthread key,
// whose first keys are kept in the thread's descriptor without allocating.
//
// Thread safety: get() may be called from any thread; each thread sees only its own T.
// Construct a PerThread as a function's static: it is never destroyed, so a thread ending during
// process exit still finds its key.
#pragma once

#include <pthread.h>

#include <new>

namespace quarndb {

template <class T>
class PerThread {
 public:
  PerThread() noexcept : ready_(pthread_key_create(&key_, destroy) == 0) {}
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // get returns the calling thread's T, made (value-initialised) on its first call; null when it
  // cannot be made or kept for want of memory, for the caller to do without.
  T* get() noexcept {
    if (!ready_) return nullptr;
    if (void* kept = pthread_getspecific(key_)) return static_cast<T*>(kept);
    T* made = new (std::nothrow) T();
    if (made != nullptr && pthread_setspecific(key_, made) != 0) {
      delete made;
      made = nullptr;
    }
    return made;
  }

 private:
  static void destroy(void* kept) { delete static_cast<T*>(kept); }

  pthread_key_t key_{};
  bool ready_;
};

}  // namespace quarndb
