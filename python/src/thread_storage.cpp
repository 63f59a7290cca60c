#include "thread_storage.hpp"

#include <cxxabi.h>

namespace quarndb::py {
namespace {
// Reading it allocates the module's block for the thread, with every thread_local of the module
// and of the core linked into it.
thread_local bool prepared = false;
}  // namespace

void prepare_thread() noexcept {
  if (prepared) return;
  // The runtime's per-thread exception state, which the first throw on the thread would take. The
  // function is declared const, so a call whose result went unused would be dropped.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
  prepared = true;
}

}  // namespace quarndb::py
