// Not built: `make test-thread-safety` compiles this file with clang's thread-safety analysis and
// requires every marked line to be rejected, so that a checker switched off or annotations that
// stopped meaning anything fail the step instead of passing it silently.
#include "core/locks.hpp"

namespace quarndb {

struct Guarded {
  mutable SharedMutex mutex;
  Mutex plain;
  int value ABSL_GUARDED_BY(mutex) = 0;
  int counter ABSL_GUARDED_BY(plain) = 0;

  void write_locked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) { value = 1; }

  int read_unlocked() const { return value; }  // expected: reading without the lock
  void write_under_read_lock() {
    ReadLock lock(mutex);
    value = 2;  // expected: writing under a shared lock
  }
  void call_unlocked() { write_locked(); }  // expected: calling without the lock
  void count_unlocked() { ++counter; }      // expected: writing without the lock
};

}  // namespace quarndb
