#include "thread_storage.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace quarndb::py {
namespace {

// Whether the thread's runtime block is made; static, so reading it allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local bool prepared = false;

// More than glibc allocates to give a thread the runtime's block: the block itself (a few dozen
// bytes) and the thread's table of blocks, which grows with the number of loaded modules.
constexpr size_t kProbeBytes = 16 * 1024;

}  // namespace

bool prepare_thread() noexcept {
  if (prepared) return true;
  // Stored through a volatile pointer, so the allocation and its release are not optimised away.
  void* volatile probe = std::malloc(kProbeBytes);
  if (probe == nullptr) return false;
  std::free(probe);
  // The runtime's per-thread exception state, which the first throw on the thread would take. The
  // function is declared const, so a call whose result went unused would be dropped.
  abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  (void)globals;
  prepared = true;
  return true;
}

}  // namespace quarndb::py
