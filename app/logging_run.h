// The one place a logging run is built, for tovagent and tovreplay alike:
// the server-state source the settings name (the session view over the
// live server, or a recording with the wire's sessions), the tables, the
// stream follower, the client-name cache and the run loop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "app/options.h"
#include "app/run_counters.h"
#include "app/run_settings.h"
#include "capture/frame_decode.h"
#include "capture/pcap_api.h"
#include "common/address_text.h"

namespace tov {

struct LoggingRun {
  tov::PcapApi* pcap = nullptr;
  pcap_t* handle = nullptr;
  tov::LinkType link = tov::LinkType::Ethernet;  // of the capture's frames
  // A live adapter, or a saved capture decided as fast as it is read.
  bool live = true;
  // Whether the local server's listing names sessions (without a state
  // file): always live; a replay only when told, since the replaying
  // machine's server knows nothing of a capture made elsewhere.
  bool ask_server = true;
  std::vector<tov::IpAddress> servers;  // the server's own addresses on the adapter
  std::int32_t read_timeout_ms = 0;
  std::int32_t sessions = 0;    // table sizes
  std::int32_t accesses = 0;
  std::int32_t open_files = 0;
  ServerOptions server_option{};
  RunOptions run_option{};
  OutputOptions output_option{};
  KeysSettings keys_option{};
  AlertSettings alert_option{};
  // Told the counts as the run goes, besides the metrics file; none when
  // `see` is empty.
  CountersWatch progress{};
};

// A run on `handle`, framed as `link`, with the settings file's table sizes
// and sections (a live adapter's read timeout too).
LoggingRun LoggingRunOf(pcap_t* handle, tov::LinkType link, bool live, std::vector<tov::IpAddress> servers);

// Runs logging until the capture ends and returns the capture's status
// (-1 after a read error, else 0); 1 with `start_error` set when the run
// cannot start (the state source cannot be read, the tables cannot be had).
int RunLogging(const LoggingRun& setup, std::string& start_error);

}  // namespace tov
