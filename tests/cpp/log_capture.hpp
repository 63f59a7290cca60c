// A record sink for tests: installed once per test binary at the most verbose level, it keeps every
// record so a test can check the lines an operation wrote.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/log.hpp"

namespace quarndb::testing {

struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;
  bool operator==(const CapturedRecord&) const = default;
};

class LogCapture final : public logging::RecordSink {
 public:
  // installed returns the process's capture sink, installing it on first use.
  static LogCapture& installed() {
    static LogCapture* capture = [] {
      auto sink = std::make_unique<LogCapture>();
      LogCapture* raw = sink.get();
      if (!logging::install_sink(std::move(sink), static_cast<int>(logging::Level::Trace))) {
        std::abort();  // another sink got there first: the test binary is miswired
      }
      return raw;
    }();
    return *capture;
  }

  void log(const logging::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

  // take returns the records captured since the last take and forgets them.
  std::vector<CapturedRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace quarndb::testing
