// The core's locks, as capabilities that clang's thread-safety analysis (-Wthread-safety, run by
// `make test-thread-safety`) checks: std::mutex and std::shared_mutex carry no annotations in
// libstdc++, so a lock taken through them is invisible to the checker. These are the same locks
// under thin wrappers; members say which lock guards them, and the checker rejects every access
// made without it.
//
//   struct Counter {
//     mutable SharedMutex mutex;
//     uint64_t count ABSL_GUARDED_BY(mutex) = 0;
//     uint64_t read() const { ReadLock lock(mutex); return count; }
//     void bump() { WriteLock lock(mutex); ++count; }
//   };
//
// Functions that expect a lock held say so with ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) (writers) or
// ABSL_SHARED_LOCKS_REQUIRED(mutex) (readers). tests/cpp/header_examples_test.cpp compiles the
// example.
#pragma once

#include <absl/base/thread_annotations.h>

#include <mutex>
#include <shared_mutex>

namespace quarndb {

// Mutex is std::mutex as a capability.
class ABSL_LOCKABLE Mutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// SharedMutex is std::shared_mutex as a capability: held exclusively by writers, shared by readers.
class ABSL_LOCKABLE SharedMutex {
 public:
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  void lock_shared() ABSL_SHARED_LOCK_FUNCTION() { mutex_.lock_shared(); }
  void unlock_shared() ABSL_UNLOCK_FUNCTION() { mutex_.unlock_shared(); }
  // assert_reader_held tells the checker, and nothing at run time, that the caller holds the lock
  // at least shared: a lambda run under a lock its enclosing function took starts with it, since
  // the checker looks at each function on its own.
  void assert_reader_held() const ABSL_ASSERT_SHARED_LOCK() {}

 private:
  std::shared_mutex mutex_;
};

// ExclusiveLock holds a Mutex, or a SharedMutex exclusively, for its scope (std::lock_guard).
template <class Lockable>
class ABSL_SCOPED_LOCKABLE ExclusiveLock {
 public:
  explicit ExclusiveLock(Lockable& mutex) ABSL_EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~ExclusiveLock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  Lockable& mutex_;
};
using MutexLock = ExclusiveLock<Mutex>;
using WriteLock = ExclusiveLock<SharedMutex>;

// ReadLock holds a SharedMutex shared for its scope (std::shared_lock).
class ABSL_SCOPED_LOCKABLE ReadLock {
 public:
  explicit ReadLock(SharedMutex& mutex) ABSL_SHARED_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~ReadLock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace quarndb
