#include "app/logging_run.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "app/agent_run.h"
#include "app/metrics_file.h"
#include "app/state_sources.h"
#include "capture/tcp_stream.h"
#include "platform/samba_shares.h"
#include "server/name_resolver.h"
#include "server/session_view.h"
#include "smb2/message_framer.h"
#include "tracking/run_state.h"

namespace {

constexpr int kStartFailure = 1;

tov::FollowerSettings FollowerSettingsOf(const TOV_LoggingRun& setup) {
  tov::FollowerSettings settings;
  settings.link = setup.link;
  settings.servers = setup.servers;
  settings.max_connections = static_cast<std::size_t>(setup.run_option.MaxConnections);
  settings.idle_connection_sec = setup.run_option.IdleConnectionSec;
  return settings;
}

// The metrics file, when the settings name one, and the caller's watch.
std::vector<TOV_CountersWatch> WatchesOf(const TOV_LoggingRun& setup, std::optional<TOV_MetricsFile>& metrics) {
  std::vector<TOV_CountersWatch> watches;
  if (setup.output_option.MetricsFile[0] != '\0') {
    metrics.emplace(setup.output_option.MetricsFile);
    watches.push_back({kMetricsEvery, [&metrics](const TOV_RunCounters& c, bool) { metrics->Write(c); }});
  }
  if (setup.progress.see) watches.push_back(setup.progress);
  return watches;
}

}  // namespace

TOV_LoggingRun TOV_LoggingRunOf(pcap_t* handle, tov::LinkType link, bool live, std::vector<tov::IpAddress> servers) {
  return {.pcap = &tov::SystemPcap(),
          .handle = handle,
          .link = link,
          .live = live,
          .servers = std::move(servers),
          .read_timeout_ms = live ? OptionInfo.PCAP_ReadTimeout : 0,
          .sessions = OptionInfo.SessionSetupCnt,
          .accesses = OptionInfo.AccessDataCnt,
          .open_files = OptionInfo.SmbOpenFileCnt,
          .server_option = ServerOption,
          .run_option = RunOption,
          .output_option = OutputOption};
}

int TOV_RunLogging(const TOV_LoggingRun& setup, std::string& start_error) {
  const auto source = OpenStateSource(setup.server_option, start_error);
  if (!source) return kStartFailure;
  // Share folders come from the server's configuration, read before the
  // first request needs one rather than while a decision waits.
  tov::platform::LoadSambaShares();
  // The live server is asked in the background; a state timeline already
  // holds every moment.
  std::optional<tov::SessionView> view;
  if (setup.server_option.StateFile[0] == '\0') {
    view.emplace(*source, tov::SessionViewSettings{setup.run_option.SessionRefreshMs,
                                                   setup.run_option.SessionQueriesPerSec,
                                                   tov::platform::SambaLocalDomains()});
  }
  tov::StateSource& sessions = view ? static_cast<tov::StateSource&>(*view) : *source;
  TOV_RunState run;
  if (!TOV_RunStateAllocate(run, sessions, setup.sessions, setup.accesses, setup.open_files)) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "Cannot allocate the tables: SessionSetupCnt=%d, AccessDataCnt=%d, SmbOpenFileCnt=%d",
                  setup.sessions, setup.accesses, setup.open_files);
    start_error = reason;
    return kStartFailure;
  }
  tov::StreamFollower follower(FollowerSettingsOf(setup), tov::SmbStreamReaders());
  // Live, names are looked up in the background and a record decided before
  // the answer has none; a replay waits for each, so that every record gets
  // the name its lookup gives.
  tov::NameResolver names(setup.live ? tov::NameResolver::Mode::Background : tov::NameResolver::Mode::Synchronous,
                          {setup.run_option.NameCacheSec});
  run.Names = &names;
  std::optional<TOV_MetricsFile> metrics;
  const TOV_RunLoop loop{.live = setup.live,
                         .decide_delay_ms = setup.live ? setup.run_option.DecideDelayMs : 0,
                         .answer_window_ms = setup.run_option.DecideDelayMs,
                         .queue_bytes = static_cast<std::size_t>(setup.run_option.QueueMiB) << 20,
                         .stop_on_signals = true,
                         .read_timeout_ms = setup.read_timeout_ms,
                         .view = view ? &*view : nullptr,
                         .names = setup.live ? &names : nullptr,
                         .watches = WatchesOf(setup, metrics)};
  return TOV_AgentRun(*setup.pcap, setup.handle, follower, run, loop);
}
