// The logs over time: rotation, batched syncs of the record logs, no
// record lost without a word (a full device, a full file system, a
// read-only folder, a cut line), and two threads writing at once.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "support/ci_gate.h"
#include "support/log_files.h"
#include "tests/unit/logs_test_support.h"

namespace tov {

namespace {

using namespace tov::test;
using tov::logs::DataLogStats;
using tov::logs::SteadyTime;

std::size_t LinesOf(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("\r\n"); at != std::string::npos; at = log.find("\r\n", at + 2)) ++n;
  return n;
}

SteadyTime g_now;
SteadyTime FakeNow() { return g_now; }

// A small tmpfs at `dir`, in a mount namespace of this test process's own,
// so that nothing of it outlives the process.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    const std::string options = "size=" + size;
    mounted_ = PrivateMounts() && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() const {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  static bool PrivateMounts() {
    static const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
  }
  fs::path dir_;
  bool mounted_ = false;
};

class LogsOverTime : public ::testing::Test {
 protected:
  LogsOverTime() {
    std::memcpy(saved_json_, logs::JsonLogPath, sizeof saved_json_);
    EndEarlierRecordLogFailures();
    logs::JsonLogPath[0] = '\0';
    tov::logs::DataLogSync();  // earlier tests' records are not this test's syncs
    tov::platform::SetSteadyClock(&FakeNow);
  }
  ~LogsOverTime() override {
    tov::platform::SetSteadyClock(nullptr);
    std::memcpy(logs::JsonLogPath, saved_json_, sizeof saved_json_);
  }

  static void Place(char (&buffer)[logs::kLogPathSize], const std::string& path) {
    std::snprintf(buffer, logs::kLogPathSize, "%s", path.c_str());
  }
  // The error-log lines of the record logs' own reports, without time stamp.
  std::vector<std::string> LossReports() const {
    static const std::regex report(R"(^\[[0-9/: ]+\]\[(DATA_PRINT|TOV_RecordWrite)\]\[[0-9]+\]\[Err\]: (.*)\r$)");
    std::vector<std::string> found;
    std::istringstream in(logs_.Error());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, report) && m[2].str().find("file open error") == std::string::npos) {
        found.push_back(m[2].str());
      }
    }
    return found;
  }

  LogFiles logs_;
  TempDir dir_;

 private:
  char saved_json_[logs::kLogPathSize];
};

// A log moved away (rotation) or removed is followed at the next line by a
// new file of the configured name; the moved file keeps what it had.
TEST_F(LogsOverTime, AMovedOrRemovedLogGetsANewFileOfItsName) {
  const struct {
    const char* name;
    int (*write)(const char16_t*);
    char* path;
  } logs[] = {{"debug", &logs::DebugPrint, logs::DebugLogPath}, {"error", &logs::ErrorPrint, logs::ErrorLogPath}, {"data", &logs::DataPrint, logs::DataLogPath}};
  for (const auto& log : logs) {
    const std::string path = log.path;
    log.write(u"one\n");
    fs::rename(path, path + ".1");
    log.write(u"two\n");
    EXPECT_NE(ReadFile(path + ".1").find("one\r\n"), std::string::npos) << log.name;
    EXPECT_EQ(ReadFile(path + ".1").find("two"), std::string::npos) << log.name;
    EXPECT_TRUE(ReadFile(path).ends_with("two\r\n")) << log.name;
    fs::remove(path);
    log.write(u"three\n");
    EXPECT_TRUE(ReadFile(path).ends_with("three\r\n")) << log.name;
    EXPECT_EQ(ReadFile(path).find("two"), std::string::npos) << log.name;
  }
}

// While debug lines are held, a log moved away (rotation) or removed is
// followed at the next flush: every line held since the last flush goes to
// the new file, none to the moved one, none lost.
TEST_F(LogsOverTime, AHeldDebugLogMovedAwayGetsANewFileAtTheNextFlush) {
  const std::string path = logs::DebugLogPath;
  const tov::logs::HoldDebugLines hold;
  logs::DebugPrint(u"one\n");
  tov::logs::FlushDebugLog();
  logs::DebugPrint(u"two\n");
  fs::rename(path, path + ".1");
  logs::DebugPrint(u"three\n");
  EXPECT_FALSE(fs::exists(path)) << "held until the flush";
  tov::logs::FlushDebugLog();
  EXPECT_EQ(ReadFile(path + ".1"), LogFiles::Stamped({"one\n"}));
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"two\n", "three\n"}));

  fs::remove(path);
  logs::DebugPrint(u"four\n");
  tov::logs::FlushDebugLog();
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"four\n"}));
}

// Records are written one by one but synced once per batch, and never wait
// longer than the sync delay while records keep coming.
TEST_F(LogsOverTime, RecordsAreSyncedOncePerBatchAndSoonWhileWritten) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  g_now = t0;
  const auto base = DataLogStats();
  for (int i = 0; i < 50; ++i) logs::DataPrint(u"record\n");
  EXPECT_EQ(DataLogStats().written - base.written, 50u);
  EXPECT_EQ(DataLogStats().syncs - base.syncs, 0u) << "no sync per line";
  tov::logs::DataLogSync();
  tov::logs::DataLogSync();
  EXPECT_EQ(DataLogStats().syncs - base.syncs, 1u) << "one sync for the batch, none when nothing waits";

  logs::DataPrint(u"waiting\n");
  tov::logs::DataLogSyncIfDue(t0 + std::chrono::milliseconds(99));
  EXPECT_EQ(DataLogStats().syncs - base.syncs, 1u);
  tov::logs::DataLogSyncIfDue(t0 + tov::logs::kSyncDelay);
  EXPECT_EQ(DataLogStats().syncs - base.syncs, 2u);

  logs::DataPrint(u"first of a long batch\n");
  g_now = t0 + std::chrono::milliseconds(150);
  logs::DataPrint(u"later in the batch\n");
  EXPECT_EQ(DataLogStats().syncs - base.syncs, 3u) << "a record written late in a batch syncs the waiting ones";
  EXPECT_EQ(LinesOf(logs_.Data()), 53u);
}

// Every record a full device refuses is counted; the run of failures is
// said once when it starts and once, with its count, when writing works
// again.
TEST_F(LogsOverTime, AFullDeviceLosesNoRecordWithoutSayingSo) {
  const auto base = DataLogStats();
  const std::string data_path = logs::DataLogPath;
  Place(logs::DataLogPath, "/dev/full");
  std::vector<int> results;
  const std::string console = ConsoleOf([&] {
    for (int i = 0; i < 3; ++i) results.push_back(logs::DataPrint(u"lost\n"));
    Place(logs::DataLogPath, data_path);
    results.push_back(logs::DataPrint(u"kept\n"));
  });
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(console,
            "ERROR : data log write error (No space left on device), records are lost until it works again "
            "[/dev/full]\n"
            "ERROR : data log written again, 3 records lost [" + data_path + "]\n");
  EXPECT_EQ(LossReports(), (std::vector<std::string>{
                               "data log write error (No space left on device), records are lost until it works "
                               "again [/dev/full]",
                               "data log written again, 3 records lost [" + data_path + "]"}));
  EXPECT_EQ(DataLogStats().lost - base.lost, 3u);
  EXPECT_EQ(DataLogStats().written - base.written, 1u);
  EXPECT_EQ(logs_.Data(), "kept\r\n");

  const auto json_base = tov::logs::JsonLogStats();
  Place(logs::JsonLogPath, "/dev/full");
  int json_result = 0;
  const std::string json_console = ConsoleOf([&] { json_result = tov::logs::JsonPrintLine("{}\n"); });
  EXPECT_EQ(json_result, 1);
  EXPECT_EQ(json_console,
            "ERROR : JSON log write error (No space left on device), records are lost until it works again "
            "[/dev/full]\n");
  EXPECT_EQ(tov::logs::JsonLogStats().lost - json_base.lost, 1u);
}

// On a file system that fills up, the data log holds whole lines only: the
// record that did not fit is taken back out, not left cut.
TEST_F(LogsOverTime, AFullFileSystemLeavesOnlyWholeLines) {
  const SmallFileSystem small(dir_.path() / "small", "16k");
  if (!small.mounted()) TOV_SKIP_OUTSIDE_CI() << "mounting a tmpfs is not allowed here";
  const fs::path filler = dir_.path() / "small" / "filler";
  WriteFile(filler, std::string(12 * 1024 - 700, 'f'));
  Place(logs::DataLogPath, (dir_.path() / "small" / "data.log").string());
  const auto base = DataLogStats();

  std::string expected;
  int lost = 0;
  const std::string console = ConsoleOf([&] {
    for (int i = 0; i < 60; ++i) {
      const std::string line = "record " + std::to_string(i) + " " + std::string(90, 'r');
      if (logs::DataPrint(tov::ToUtf16(line + "\n").c_str()) == 0) {
        expected += line + "\r\n";
      } else {
        ++lost;
      }
    }
    fs::remove(filler);
    logs::DataPrint(u"after\n");
  });
  ASSERT_GT(lost, 0) << "the file system never filled";
  ASSERT_LT(lost, 60);
  EXPECT_EQ(ReadFile(logs::DataLogPath), expected + "after\r\n");
  EXPECT_EQ(console,
            "ERROR : data log write error (No space left on device), records are lost until it works again [" +
                std::string(logs::DataLogPath) + "]\nERROR : data log written again, " + std::to_string(lost) +
                " records lost [" + logs::DataLogPath + "]\n");
  EXPECT_EQ(DataLogStats().lost - base.lost, static_cast<std::uint64_t>(lost));
  EXPECT_EQ(DataLogStats().written - base.written, static_cast<std::uint64_t>(61 - lost));
}

// A log in a read-only folder: said at start by the check, and every
// record lost is counted and said, once per run on the console.
TEST_F(LogsOverTime, AReadOnlyFolderIsSaidAtStartAndWhileWriting) {
  std::string message;
  EXPECT_TRUE(tov::logs::CheckLogFolderWritable(message)) << message;
  EXPECT_EQ(message, "");
  EXPECT_FALSE(fs::exists(logs::DataLogPath)) << "the check creates nothing";

  const SmallFileSystem folder(dir_.path() / "ro", "64k");
  if (!folder.mounted()) TOV_SKIP_OUTSIDE_CI() << "mounting a tmpfs is not allowed here";
  const std::string data = (dir_.path() / "ro" / "data.log").string();
  const std::string json = (dir_.path() / "ro" / "records.json").string();
  WriteFile(data, "old\r\n");
  ASSERT_TRUE(folder.MakeReadOnly());
  Place(logs::DataLogPath, data);
  Place(logs::JsonLogPath, json);

  EXPECT_FALSE(tov::logs::CheckLogFolderWritable(message));
  EXPECT_EQ(message, "the data log " + data + " cannot be written: Read-only file system\nthe JSON log " + json +
                         " cannot be written: Read-only file system");

  const auto base = DataLogStats();
  std::vector<int> results;
  const std::string console = ConsoleOf([&] {
    results.push_back(logs::DataPrint(u"a\n"));
    results.push_back(logs::DataPrint(u"b\n"));
  });
  EXPECT_EQ(results, (std::vector<int>{1, 1}));
  EXPECT_EQ(console, "ERROR : data log open error (Read-only file system), records are lost until it works again [" +
                         data + "]\n");
  EXPECT_EQ(DataLogStats().lost - base.lost, 2u);
  EXPECT_EQ(ReadFile(data), "old\r\n");
  EXPECT_EQ(LossReports().size(), 1u);
  EXPECT_NE(logs_.Error().find("[Err]: file open error !! [" + data + "]"), std::string::npos);
}

// A line cut by a crash, or written by another program, never swallows the
// next record: it gets its line end first.
TEST_F(LogsOverTime, TheNextRecordStartsALineOfItsOwn) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "next\r\n"},
      {"whole\r\n", "whole\r\nnext\r\n"},
      {"20231114 22:15:00.000001,Acc", "20231114 22:15:00.000001,Acc\r\nnext\r\n"},
      {"only LF\n", "only LF\n\r\nnext\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir_.File("data" + std::to_string(n++) + ".log");
    WriteFile(path, c.before);
    Place(logs::DataLogPath, path);
    logs::DataPrint(u"next\n");
    EXPECT_EQ(ReadFile(path), c.after) << c.before;
  }
  const std::string json = dir_.File("records.json");
  WriteFile(json, "{\"cut");
  Place(logs::JsonLogPath, json);
  tov::logs::JsonPrintLine("{}\n");
  EXPECT_EQ(ReadFile(json), "{\"cut\n{}\n");
}

// The decision thread traces and writes records while another thread
// writes warnings: no message is ever built from the other's text.
TEST_F(LogsOverTime, TwoThreadsNeverMixTheirMessages) {
  const int lines = 2000;
  std::thread capture([&] {
    for (int i = 0; i < lines; ++i) TOV_ERR_LOG(Warn, "capture", "frames dropped %d by the capture thread\n", i);
  });
  tov::logs::SetTraceLevel(2);
  for (int i = 0; i < lines; ++i) {
    TOV_ERR_LOG(Info, "main", "decided %d by the main thread\n", i);
    TOV_TRACE(2, "trace %d by the main thread\n", i);
  }
  tov::logs::SetTraceLevel(0);
  capture.join();

  static const std::regex line(
      R"(^\[[0-9/: ]+\]\[(capture|main)\]\[[0-9]+\]\[(Warn|Info)\]: (frames dropped|decided) ([0-9]+) by the (capture|main) thread\r$)");
  int next[2] = {0, 0};
  std::istringstream in(logs_.Error());
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int thread = m[1] == "capture" ? 0 : 1;
    ASSERT_EQ(m[5], m[1]) << l;
    ASSERT_EQ(std::stoi(m[4]), next[thread]++) << l;
  }
  EXPECT_EQ(next[0], lines);
  EXPECT_EQ(next[1], lines);
  EXPECT_EQ(LinesOf(logs_.Debug()), static_cast<std::size_t>(lines));
}

}  // namespace

}  // namespace tov
