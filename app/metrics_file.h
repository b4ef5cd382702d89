// The metrics file: what the run has counted, in the Prometheus text
// format, for node_exporter's textfile collector (or any reader of that
// format). Rewritten whole every few seconds and at the end of the run.
#pragma once

#include <chrono>
#include <string>

#include "app/run_counters.h"

namespace tov {

// How often a running agent rewrites the file.
constexpr std::chrono::seconds kMetricsEvery{10};

// The counters as Prometheus text exposition: each metric with its HELP and
// TYPE lines, every not-acted-on reason as a `reason` label of one metric.
std::string MetricsText(const RunCounters& counters);

class MetricsFile {
 public:
  explicit MetricsFile(std::string path) : path_(std::move(path)) {}

  // Replaces the file by a new one with `counters` (a reader never sees a
  // part), creating its folder (0755) when it is missing. A failure costs
  // the run nothing: a run of them is said once in the error log, and once
  // more when the file is written again.
  void Write(const RunCounters& counters);

 private:
  std::string path_;
  bool failing_ = false;
};

}  // namespace tov
