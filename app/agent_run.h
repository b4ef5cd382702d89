// Logging as it runs: a capture thread that reads frames and queues the SMB
// messages they carry without ever waiting, and the decision stage (the
// calling thread) that handles each message once it is old enough for the
// server to have acted on it, in capture order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pcap/pcap.h>

#include "app/run_counters.h"
#include "capture/pcap_api.h"
#include "capture/tcp_stream.h"
#include "server/name_resolver.h"
#include "server/session_view.h"
#include "server/wire_session_notes.h"
#include "smb2/decryptor.h"
#include "tracking/run_state.h"

namespace tov {

struct RunLoop {
  // Live: decisions wait DecideDelayMs, a full queue drops. A saved capture:
  // decisions follow at once and reading waits for room, so nothing is lost.
  bool live = true;
  std::int32_t decide_delay_ms = 2000;
  // How long after a CREATE or SET_INFO request its response is still
  // paired with it, in capture time: the live decision delay, which a
  // replay keeps without waiting for it.
  std::int32_t answer_window_ms = 2000;
  std::size_t queue_bytes = 64u << 20;
  // SIGINT and SIGTERM stop the capture. Live, every queued message is
  // still decided; a saved capture stops reading and leaves what it had
  // read ahead undecided, so that a replay ends when asked.
  bool stop_on_signals = true;
  // The capture's read time-out: after a stop, frames still reach the
  // reader for that long.
  std::int32_t read_timeout_ms = 0;
  // The live server's session view: the capture thread asks it for a
  // refresh when the wire shows a change. None when no live server is
  // asked (a state timeline, or a replay told to ask none).
  tov::SessionView* view = nullptr;
  // Told the sessions the wire announces, in capture order: the view, or
  // the sessions of a run without a live server.
  tov::WireSessionNotes* wire = nullptr;
  // Client names looked up from the moment a client is seen.
  tov::NameResolver* names = nullptr;
  // Decrypts the transform messages of sessions whose keys it finds, on
  // the capture thread; none: every transform stays unread.
  tov::smb2::Decryptor* decryptor = nullptr;
  // Told the run's counts as it goes (the metrics file, a replay's
  // progress) and at its end.
  std::vector<CountersWatch> watches;
};

// Runs until the capture ends (a read error, the end of a saved capture, a
// stop signal), decides what was queued, syncs the logs, writes the summary
// (and tells the watches the same counts) and returns the capture's status: -1 after a read error, else 0.
int RunAgentLoop(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, RunState& run,
                 const RunLoop& loop);

}  // namespace tov
