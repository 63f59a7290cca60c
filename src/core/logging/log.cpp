#include "core/logging/log.hpp"

#include <algorithm>
#include <utility>

namespace quarndb::logging {
namespace {

// The installed sink lives for the rest of the process: records may be logged from any thread at
// any time, including during static destruction, so it is never freed.
std::atomic<RecordSink*> installed{nullptr};

}  // namespace

bool install_sink(std::unique_ptr<RecordSink> sink, int max_level) {
  return install_sink(std::move(sink), max_level, max_level);
}

bool install_sink(std::unique_ptr<RecordSink> sink, int max_level, int own_max_level) {
  RecordSink* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
    return false;
  }
  sink.release();
  detail::max_level.store(max_level, std::memory_order_release);
  detail::own_max_level.store(std::min(own_max_level, max_level), std::memory_order_release);
  return true;
}

bool is_installed() { return installed.load(std::memory_order_acquire) != nullptr; }

void dispatch(Level level, std::string_view target, std::string_view message) {
  if (RecordSink* sink = installed.load(std::memory_order_acquire)) {
    sink->log(Record{level, target, message});
  }
}

}  // namespace quarndb::logging
