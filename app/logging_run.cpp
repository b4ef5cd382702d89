#include "app/logging_run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/agent_run.h"
#include "app/alert_command.h"
#include "app/metrics_file.h"
#include "app/state_sources.h"
#include "capture/tcp_stream.h"
#include "logs/logs.h"
#include "platform/locked_memory.h"
#include "platform/samba_shares.h"
#include "server/name_resolver.h"
#include "server/recorded_sessions.h"
#include "server/session_view.h"
#include "smb2/message_framer.h"
#include "tracking/run_state.h"

namespace tov {

namespace {

constexpr int kStartFailure = 1;

tov::FollowerSettings FollowerSettingsOf(const LoggingRun& setup) {
  tov::FollowerSettings settings;
  settings.link = setup.link;
  settings.servers = setup.servers;
  settings.max_connections = static_cast<std::size_t>(setup.run_option.MaxConnections);
  settings.idle_connection_sec = setup.run_option.IdleConnectionSec;
  return settings;
}

// Said once, when the memory lock limit first leaves keys unlocked.
CountersWatch KeysUnlockedWatch() {
  return {kMetricsEvery, [said = false](const RunCounters&, bool) mutable {
            if (said || tov::platform::KeyArena().AllLocked()) return;
            said = true;
            TOV_ERR_LOG(Warn, "TOV_RunLogging",
                        "keys are not locked in memory (RLIMIT_MEMLOCK reached): they may be written to swap; they "
                        "are still wiped when freed. Raise LimitMEMLOCK (systemd) or ulimit -l\n");
          }};
}

// The metrics file, when the settings name one, the caller's watch, and
// with keys a watch on their memory.
std::vector<CountersWatch> WatchesOf(const LoggingRun& setup, std::optional<MetricsFile>& metrics,
                                         bool decrypting) {
  std::vector<CountersWatch> watches;
  if (decrypting) watches.push_back(KeysUnlockedWatch());
  if (setup.output_option.MetricsFile[0] != '\0') {
    metrics.emplace(setup.output_option.MetricsFile);
    watches.push_back({kMetricsEvery, [&metrics](const RunCounters& c, bool) { metrics->Write(c); }});
  }
  if (setup.progress.see) watches.push_back(setup.progress);
  return watches;
}

// A replay says its alerts but runs no command: the sessions of an old
// capture are long gone, and a live one of the same id is somebody else's.
void WatchMassChanges(const LoggingRun& setup, RunState& run, std::optional<tov::AlertCommand>& command) {
  run.MassChanges.SetLine(static_cast<std::uint32_t>(std::max(setup.run_option.AlertChangesPerMinute, 0)));
  if (!run.MassChanges.On() || !setup.live) return;
  std::string error;
  auto argv = tov::SplitCommand(setup.alert_option.Command, error);
  if (!argv || argv->empty()) return;
  command.emplace(std::move(*argv));
  run.MassChanges.SetStarter(&*command);
}

// The sessions of a run: the live server behind its view, refreshed in the
// background, or a recording (a state timeline already holds every moment;
// without one, nothing), each with the sessions the wire shows.
class SessionSources {
 public:
  bool Open(const LoggingRun& setup, std::string& error) {
    std::unique_ptr<tov::RowTableSource> recording;
    const bool recorded = setup.server_option.StateFile[0] != '\0' || !setup.ask_server;
    if (recorded && !(recording = LoadRecording(setup.server_option, error))) return false;
    // Share folders come from the server's configuration, read before the
    // first request needs one rather than while a decision waits.
    tov::platform::LoadSambaShares();
    const tov::platform::SambaDomain domain = tov::platform::SambaDomainNames();
    tov::AccountNames accounts{tov::platform::SambaLocalDomains(), tov::platform::SambaGuestAccount(), domain.realm,
                               domain.workgroup};
    if (recorded) {
      recorded_.emplace(std::move(recording), std::move(accounts));
      return true;
    }
    live_ = LocalServer(setup.server_option);
    view_.emplace(*live_, tov::SessionViewSettings{setup.run_option.SessionRefreshMs,
                                                   setup.run_option.SessionQueriesPerSec, std::move(accounts)});
    return true;
  }

  tov::StateSource& Sessions() { return view_ ? static_cast<tov::StateSource&>(*view_) : *recorded_; }
  tov::WireSessionNotes& Wire() { return view_ ? static_cast<tov::WireSessionNotes&>(*view_) : *recorded_; }
  tov::SessionView* View() { return view_ ? &*view_ : nullptr; }

 private:
  std::unique_ptr<tov::StateSource> live_;
  std::optional<tov::SessionView> view_;  // over live_
  std::optional<tov::RecordedSessions> recorded_;
};

}  // namespace

LoggingRun LoggingRunOf(pcap_t* handle, tov::LinkType link, bool live, std::vector<tov::IpAddress> servers) {
  return {.pcap = &tov::SystemPcap(),
          .handle = handle,
          .link = link,
          .live = live,
          .ask_server = live,
          .servers = std::move(servers),
          .read_timeout_ms = live ? OptionInfo.PcapReadTimeout : 0,
          .sessions = OptionInfo.SessionSetupCnt,
          .accesses = OptionInfo.AccessDataCnt,
          .open_files = OptionInfo.SmbOpenFileCnt,
          .server_option = ServerOption,
          .run_option = RunOption,
          .output_option = OutputOption,
          .keys_option = KeysOption,
          .alert_option = AlertOption};
}

int RunLogging(const LoggingRun& setup, std::string& start_error) {
  UseSambaShareTools(setup.server_option);
  SessionSources sources;
  if (!sources.Open(setup, start_error)) return kStartFailure;
  RunState run;
  if (!AllocateRunState(run, sources.Sessions(), setup.sessions, setup.accesses, setup.open_files)) {
    char reason[160];
    std::snprintf(reason, sizeof reason, "Cannot allocate the tables: SessionSetupCnt=%d, AccessDataCnt=%d, SmbOpenFileCnt=%d",
                  setup.sessions, setup.accesses, setup.open_files);
    start_error = reason;
    return kStartFailure;
  }
  tov::smb2::NtHashTable hashes;
  std::unique_ptr<PassdbHashes> passdb;
  if (!LoadNtHashes(setup.keys_option, setup.server_option, hashes, passdb, start_error)) return kStartFailure;
  std::unique_ptr<tov::smb2::ServiceKeytab> keytab;
  if (!LoadKeytab(setup.keys_option, keytab, start_error)) return kStartFailure;
  if (passdb) passdb->Follow();
  const bool hashes_given = setup.keys_option.NtHashes[0] != '\0';
  const bool decrypting = hashes_given || keytab != nullptr;
  tov::smb2::Decryptor decryptor({hashes_given ? &hashes : nullptr, keytab.get(),
                                  tov::platform::SambaDomainNames().member, tov::platform::SambaLocalDomains()});
  tov::StreamFollower follower(FollowerSettingsOf(setup), tov::SmbStreamReaders(decrypting));
  // Live, names are looked up in the background and a record decided before
  // the answer has none; a replay waits for each, so that every record gets
  // the name its lookup gives.
  tov::NameResolver names(setup.live ? tov::NameResolver::Mode::Background : tov::NameResolver::Mode::Synchronous,
                          {setup.run_option.NameCacheSec});
  run.Names = &names;
  std::optional<tov::AlertCommand> alert_command;
  WatchMassChanges(setup, run, alert_command);
  std::optional<MetricsFile> metrics;
  const RunLoop loop{.live = setup.live,
                         .decide_delay_ms = setup.live ? setup.run_option.DecideDelayMs : 0,
                         .answer_window_ms = setup.run_option.DecideDelayMs,
                         .queue_bytes = static_cast<std::size_t>(setup.run_option.QueueMiB) << 20,
                         .stop_on_signals = true,
                         .read_timeout_ms = setup.read_timeout_ms,
                         .view = sources.View(),
                         .wire = &sources.Wire(),
                         .names = setup.live ? &names : nullptr,
                         .decryptor = decrypting ? &decryptor : nullptr,
                         .watches = WatchesOf(setup, metrics, decrypting)};
  return RunAgentLoop(*setup.pcap, setup.handle, follower, run, loop);
}

}  // namespace tov
