// What a logging run has counted so far, taken at one moment: the closing
// summary line and the metrics file are both written from such a snapshot,
// so that the two always tell the same numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <vector>

#include "common/reasons.h"
#include "tracking/mass_change.h"
namespace tov {

struct RunCounters {
  std::uint64_t frames_read = 0;
  std::uint64_t smb2_frames = 0;        // frames of followed connections
  std::uint64_t messages_read = 0;      // found in the frames and handed on for their decision
  std::uint64_t messages_decided = 0;
  std::uint64_t records_written = 0;
  std::uint64_t records_lost = 0;
  std::uint64_t kernel_dropped = 0;     // frames
  std::uint64_t queue_dropped = 0;      // messages the full queue could not take
  tov::ReasonCounts not_acted_on;       // of the capture and of the decisions
  std::uint64_t server_queries = 0;     // of the live server's sessions and open files
  std::uint64_t server_queries_failed = 0;
  std::uint64_t encrypted_sessions = 0;  // sessions seen sending encrypted messages
  std::uint64_t requests_without_user = 0;
  std::uint64_t entries_taken_over = 0;  // access-table entries a full table gave up
  std::uint64_t unknown_share_requests = 0;  // file requests on trees of unknown shares
  std::uint64_t connections_joined = 0;  // followed from the middle of their stream
  std::uint64_t alerts = 0;              // mass-change alerts raised
  // Levels, not counts.
  std::uint64_t queue_bytes = 0;        // messages waiting for their decision
  double decision_lag_seconds = 0;      // of the last message decided: queued to decided
  std::optional<double> last_record_time;  // capture time of the newest record, seconds since the epoch
  std::vector<tov::AlertingSession> alerting;  // sessions whose mass-change alert lasts
};

// Told what the run has counted: on the decision thread, about every
// `every`, and once more at the end with the counts of the summary line
// (`final`).
struct CountersWatch {
  std::chrono::milliseconds every{0};
  std::function<void(const RunCounters&, bool final)> see;
};

}  // namespace tov
