// The metrics file: replaced whole in a folder it makes for itself, and a
// failure said once per run of failures without stopping anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/metrics_file.h"
#include "support/log_files.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

namespace fs = std::filesystem;

RunCounters SomeCounts(std::uint64_t n) {
  RunCounters c;
  c.frames_read = 100 * n;
  c.records_written = n;
  c.not_acted_on.Count(tov::Reason::Retransmission, n);
  c.last_record_time = 1700000000.25;
  return c;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The error log's lines without their time stamp and source line.
std::vector<std::string> Lines(const std::string& log) {
  static const std::regex stamp_and_line(R"(^\[[0-9/: ]+\](\[\w+\])\[[0-9]+\])");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.ends_with('\r')) l.pop_back();
    lines.push_back(std::regex_replace(l, stamp_and_line, "$1"));
  }
  return lines;
}

// A service may run with a strict umask; node_exporter's user must still
// read the file and pass through its folders.
TEST(MetricsFile, MakesItsFoldersAndReplacesTheFileWhole) {
  tov::test::TempDir dir;
  const tov::test::LogFiles logs;
  const fs::path folder = dir.path() / "lib" / "node-exporter";
  const fs::path file = folder / "tovagent.prom";
  const mode_t umask_before = ::umask(077);
  MetricsFile metrics(file.string());
  metrics.Write(SomeCounts(1));
  metrics.Write(SomeCounts(2));
  ::umask(umask_before);

  EXPECT_EQ(tov::test::ReadFile(file), MetricsText(SomeCounts(2)));
  EXPECT_EQ(ModeOf(dir.path() / "lib"), 0755u);
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"tovagent.prom"}) << "no temporary file is left";
  EXPECT_EQ(logs.Error(), "");
}

TEST(MetricsFile, ARunOfFailuresIsSaidOnceAndSoIsItsEnd) {
  tov::test::TempDir dir;
  const tov::test::LogFiles logs;
  // A file where the folder should be: no folder can be made there.
  const fs::path blocker = dir.path() / "metrics";
  tov::test::WriteFile(blocker, "");
  MetricsFile metrics((blocker / "tovagent.prom").string());
  for (int i = 0; i < 3; ++i) metrics.Write(SomeCounts(i));
  fs::remove(blocker);
  metrics.Write(SomeCounts(3));
  metrics.Write(SomeCounts(4));

  const std::string path = (blocker / "tovagent.prom").string();
  EXPECT_EQ(Lines(logs.Error()),
            (std::vector<std::string>{"[TOV_MetricsFile][Err]: metrics file write error (Not a directory), retried "
                                      "every 10s [" + path + "]",
                                      "[TOV_MetricsFile][Info]: metrics file written again [" + path + "]"}));
  EXPECT_EQ(tov::test::ReadFile(blocker / "tovagent.prom"), MetricsText(SomeCounts(4)));
}

// Every reason has its own labelled sample, also at 0, so that a rate over
// it counts the first loss; the newest record's time only once there is one.
TEST(MetricsFile, TextHasEveryReasonAndTheRecordTimeOnlyWhenKnown) {
  const std::string text = MetricsText(SomeCounts(7));
  for (const char* label : tov::kReasonLabels) {
    const std::string sample = std::string("tovagent_not_acted_on_total{reason=\"") + label + "\"} ";
    EXPECT_NE(text.find(sample), std::string::npos) << sample;
  }
  EXPECT_NE(text.find("\ntovagent_not_acted_on_total{reason=\"retransmission\"} 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntovagent_frames_read_total 700\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntovagent_last_record_timestamp_seconds 1700000000.250000\n"), std::string::npos) << text;
  EXPECT_EQ(MetricsText(RunCounters{}).find("tovagent_last_record_timestamp_seconds"), std::string::npos);
}

}  // namespace

namespace {

// The gauge names each alerting session by labels that hold the clients'
// own text: escaped as the format wants, whole however long.
TEST(MetricsFile, AlertingSessionsAreOneSeriesEachWithEscapedLabels) {
  RunCounters c = SomeCounts(1);
  EXPECT_NE(MetricsText(c).find("# TYPE tovagent_alert_session_changes gauge\n"), std::string::npos);
  EXPECT_EQ(MetricsText(c).find("tovagent_alert_session_changes{"), std::string::npos);
  EXPECT_NE(MetricsText(c).find("\ntovagent_alerts_total 0\n"), std::string::npos);

  c.alerts = 2;
  const std::string long_share(300, 's');
  c.alerting = {{.session_id = 7, .user = "DOM\\ev\"il\nuser", .client_ip = "10.0.0.2", .client_name = "pc",
                 .share = "", .share_path = "/srv/" + long_share, .changes = 301},
                {.session_id = 9, .user = "bob", .client_ip = "10.0.0.3", .share = "data", .share_path = "/srv/data",
                 .changes = 450}};
  const std::string text = MetricsText(c);
  EXPECT_NE(text.find("\ntovagent_alerts_total 2\n"), std::string::npos);
  EXPECT_NE(text.find("\ntovagent_alert_session_changes{session_id=\"7\",user=\"DOM\\\\ev\\\"il\\nuser\","
                      "client_ip=\"10.0.0.2\",client_name=\"pc\",share=\"/srv/" +
                      long_share + "\"} 301\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntovagent_alert_session_changes{session_id=\"9\",user=\"bob\",client_ip=\"10.0.0.3\","
                      "client_name=\"\",share=\"data\"} 450\n"),
            std::string::npos)
      << text;
}

}  // namespace

}  // namespace tov
