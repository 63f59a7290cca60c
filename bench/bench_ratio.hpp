// A console reporter that also remembers each benchmark's real time per iteration (the median when
// the benchmark ran with repetitions), so a benchmark binary can print how its subject compares
// with a peer measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace quarndb::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median aggregate comes after the repetitions it sums up, so it overwrites the last one.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // print_ratio prints subject / peer for two benchmark names, when both ran.
  void print_ratio(const std::string& subject, const std::string& peer) const {
    auto s = times_.find(subject), p = times_.find(peer);
    if (s == times_.end() || p == times_.end()) return;
    std::printf("ratio %s / %s = %.2f\n", subject.c_str(), peer.c_str(), s->second / p->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace quarndb::bench
