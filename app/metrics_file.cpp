/*
 * Turns the run's counters into Prometheus text and writes that text as the metrics file.
 * MetricsText emits the kCounters table first, then the two dropped-frame series, the per-reason
 * series, the gauges and one series per alerting session. Each metric gets its HELP and TYPE lines
 * from Head before its samples from Sample. MetricsFile::Write replaces the file with that text
 * and retries once after making the folders when the folder is missing. failing_ carries the
 * failure state from one call to the next, so a run of failures is logged only where it starts and
 * where it ends.
 */
#include "app/metrics_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <utility>

#include "logs/logs.h"
#include "platform/file_append.h"
#include "platform/replace_file.h"

namespace tov {

namespace {

// What node_exporter's collector reads must be readable by its own user.
constexpr mode_t kFileMode = 0644;
// Mode for folders made for a missing path: others may enter them and so reach the file.
constexpr mode_t kFolderMode = 0755;

// Each row's field is a member pointer into RunCounters, so MetricsText reads every plain counter
// with one loop; a new plain counter needs only a new row here.
struct CounterMetric {
  const char* name;
  const char* help;
  std::uint64_t RunCounters::*field;
};

// Rows come out in this order, each as a counter with no labels.
constexpr CounterMetric kCounters[] = {
    {"tovagent_frames_read_total", "Frames read from the capture.", &RunCounters::frames_read},
    {"tovagent_smb2_frames_total", "Frames of the server's SMB connections.", &RunCounters::smb2_frames},
    {"tovagent_messages_decided_total", "SMB messages decided.", &RunCounters::messages_decided},
    {"tovagent_records_written_total", "Records written to the data log.", &RunCounters::records_written},
    {"tovagent_records_lost_total", "Records the data log did not take, or whose sync failed.",
     &RunCounters::records_lost},
    {"tovagent_server_queries_total", "Queries of the server's sessions and open files.",
     &RunCounters::server_queries},
    {"tovagent_server_queries_failed_total", "Queries of the server that got no answer.",
     &RunCounters::server_queries_failed},
    {"tovagent_encrypted_sessions_total", "Sessions sending encrypted messages the agent could not read.",
     &RunCounters::encrypted_sessions},
    {"tovagent_requests_without_user_total", "Requests decided for sessions whose user no source named.",
     &RunCounters::requests_without_user},
    {"tovagent_access_entries_taken_over_total", "Access-table entries a full table gave up for new trees.",
     &RunCounters::entries_taken_over},
    {"tovagent_unknown_share_requests_total", "File requests on trees of shares no source knows, not recorded.",
     &RunCounters::unknown_share_requests},
    {"tovagent_connections_joined_total", "Connections followed from the middle of their stream.",
     &RunCounters::connections_joined},
    {"tovagent_alerts_total", "Mass-change alerts: sessions that changed more files a minute than allowed.",
     &RunCounters::alerts},
};

// Gives the two lines the format puts before a metric's samples, e.g. "# HELP x help" then "# TYPE
// x counter".
void Head(std::string& out, const char* name, const char* help, const char* type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels` is "" or a ready "{...}" text placed right after the name, e.g.
// tovagent_frames_dropped_total{by="kernel"} 3.
void Sample(std::string& out, const char* name, const char* labels, std::uint64_t value) {
  char line[256];
  std::snprintf(line, sizeof line, "%s%s %" PRIu64 "\n", name, labels, value);
  out += line;
}

// Six decimals, e.g. a lag of 0.25 s is written as 0.250000.
void Sample(std::string& out, const char* name, double value) {
  char line[256];
  std::snprintf(line, sizeof line, "%s %.6f\n", name, value);
  out += line;
}

void Dropped(std::string& out, const RunCounters& c) {
  constexpr const char* kName = "tovagent_frames_dropped_total";
  // One HELP and TYPE pair covers both series; the kernel and queue samples are written even when
  // they are 0.
  Head(out, kName, "Frames the kernel dropped, and messages the full queue dropped.", "counter");
  Sample(out, kName, "{by=\"kernel\"}", c.kernel_dropped);
  Sample(out, kName, "{by=\"queue\"}", c.queue_dropped);
}

// Every reason, also those that never happened: a rate over a series that
// appears only with its first loss misses that loss.
void NotActedOn(std::string& out, const RunCounters& c) {
  constexpr const char* kName = "tovagent_not_acted_on_total";
  Head(out, kName, "Frames, messages and connections not acted on, by reason.", "counter");
  // The label text and the counter are read with the same index i, so kReasonLabels must follow
  // the order of the Reason values.
  for (std::size_t i = 0; i < tov::kReasonCount; ++i) {
    const std::string labels = std::string("{reason=\"") + tov::kReasonLabels[i] + "\"}";
    Sample(out, kName, labels.c_str(), c.not_acted_on[static_cast<tov::Reason>(i)]);
  }
}

void Gauges(std::string& out, const RunCounters& c) {
  Head(out, "tovagent_queue_bytes", "Bytes of messages waiting for their decision.", "gauge");
  Sample(out, "tovagent_queue_bytes", "", c.queue_bytes);
  Head(out, "tovagent_decision_lag_seconds", "Time the last message decided waited in the queue.", "gauge");
  Sample(out, "tovagent_decision_lag_seconds", c.decision_lag_seconds);
  // None before the first record: a time of 0 would read as a record long ago.
  if (!c.last_record_time) return;
  Head(out, "tovagent_last_record_timestamp_seconds", "Capture time of the newest record written.", "gauge");
  Sample(out, "tovagent_last_record_timestamp_seconds", *c.last_record_time);
}

// A label value as the text format wants it: backslash, double quote and
// line feed escaped (client names and users are the clients' text).
void AppendLabel(std::string& out, const char* name, std::string_view value) {
  out += name;
  out += "=\"";
  // E.g. the value a"b\c comes out as a\"b\\c between the quotes.
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

// One series per session whose alert lasts, its value the session's changes
// in the sliding minute; the series goes when the alert ends.
void AlertingSessions(std::string& out, const RunCounters& c) {
  constexpr const char* kName = "tovagent_alert_session_changes";
  Head(out, kName, "Changes in the last minute of each session whose mass-change alert lasts.", "gauge");
  for (const tov::AlertingSession& s : c.alerting) {
    std::string labels = "{";
    AppendLabel(labels, "session_id", std::to_string(s.session_id));
    // The comma goes before each of these four labels, after session_id, so the list never starts
    // with one; an empty share name falls back to the share path.
    for (const auto& [name, value] : {std::pair{"user", &s.user}, std::pair{"client_ip", &s.client_ip},
                                      std::pair{"client_name", &s.client_name},
                                      std::pair{"share", s.share.empty() ? &s.share_path : &s.share}}) {
      labels += ',';
      AppendLabel(labels, name, *value);
    }
    // Written whole, however long the names: a cut line is no sample.
    out += kName;
    out += labels;
    out += "} ";
    out += std::to_string(s.changes);
    out += '\n';
  }
}

}  // namespace

// Every metric is present on every call; only the last-record gauge and the per-session alert
// series can be absent.
std::string MetricsText(const RunCounters& counters) {
  std::string out;
  for (const CounterMetric& m : kCounters) {
    Head(out, m.name, m.help, "counter");
    Sample(out, m.name, "", counters.*m.field);
  }
  Dropped(out, counters);
  NotActedOn(out, counters);
  Gauges(out, counters);
  AlertingSessions(out, counters);
  return out;
}

void MetricsFile::Write(const RunCounters& counters) {
  const std::string text = MetricsText(counters);
  // The result is an errno value, 0 on success.
  int error = tov::platform::ReplaceFile(path_.c_str(), text, kFileMode);
  // ENOENT is taken as a missing folder: the folders are made, and the file is tried once more
  // only if that worked.
  if (error == ENOENT) {
    error = tov::platform::MakeParentFolders(path_.c_str(), kFolderMode);
    if (error == 0) error = tov::platform::ReplaceFile(path_.c_str(), text, kFileMode);
  }
  // Logged only when the previous call succeeded, so a lasting failure writes one line, not one
  // every kMetricsEvery.
  if (error != 0 && !failing_) {
    TOV_ERR_LOG(Err, "TOV_MetricsFile", "metrics file write error (%s), retried every %llds [%s]\n",
                tov::platform::ErrorText(error).c_str(), static_cast<long long>(kMetricsEvery.count()),
                path_.c_str());
  } else if (error == 0 && failing_) {
    // The first success after failures says so once.
    TOV_ERR_LOG(Info, "TOV_MetricsFile", "metrics file written again [%s]\n", path_.c_str());
  }
  failing_ = error != 0;
}

}  // namespace tov
