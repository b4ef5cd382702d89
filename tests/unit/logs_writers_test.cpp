// The three log writers, logs::MainThreadBuffer and the trace gate.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "logs/logs.h"
#include "platform/clock.h"
#include "tests/unit/app_agent_process.h"
#include "tests/unit/logs_test_support.h"

namespace tov {

namespace {

using namespace tov::test;

std::int64_t FixedClock() { return 1700000000; }  // 2023/11/14 22:13:20 UTC
const std::string kStamp = "[2023/11/14 22:13:20]";

// The logs go to a folder of the test's own, at a fixed time; the globals
// are put back afterwards.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = tov::logs::TraceLevel();
    std::memcpy(saved_[0], logs::DebugLogPath, logs::kLogPathSize);
    std::memcpy(saved_[1], logs::ErrorLogPath, logs::kLogPathSize);
    std::memcpy(saved_[2], logs::DataLogPath, logs::kLogPathSize);
    Place(logs::DebugLogPath, dbg_);
    Place(logs::ErrorLogPath, err_);
    Place(logs::DataLogPath, data_);
    EndEarlierRecordLogFailures();
    tov::platform::SetClock(&FixedClock);
  }
  void TearDown() override {
    tov::platform::SetClock(nullptr);
    tov::logs::SetTraceLevel(saved_level_);
    std::memcpy(logs::DebugLogPath, saved_[0], logs::kLogPathSize);
    std::memcpy(logs::ErrorLogPath, saved_[1], logs::kLogPathSize);
    std::memcpy(logs::DataLogPath, saved_[2], logs::kLogPathSize);
  }
  static void Place(char (&buffer)[logs::kLogPathSize], const fs::path& p) {
    std::snprintf(buffer, logs::kLogPathSize, "%s", p.c_str());
  }
  // Moves a log into a folder that does not exist.
  fs::path Unreachable(char (&buffer)[logs::kLogPathSize], const char* name) {
    const fs::path p = dir_.path() / "missing" / name;
    Place(buffer, p);
    return p;
  }
  std::string Dbg() const { return ReadFile(dbg_); }
  std::string Err() const { return ReadFile(err_); }
  std::string Data() const { return ReadFile(data_); }

  TempDir dir_;
  const fs::path dbg_ = dir_.path() / "dbg.log";
  const fs::path err_ = dir_.path() / "err.log";
  const fs::path data_ = dir_.path() / "data.log";

 private:
  int saved_level_ = 0;
  char saved_[3][logs::kLogPathSize];
};

TEST_F(Logs, DebugAndErrorLinesCarryTheTimeStampDataLinesDoNot) {
  EXPECT_EQ(logs::DebugPrint(u"trace 空き\n"), 0);
  EXPECT_EQ(logs::ErrorPrint(u"[main][7][Info]: text\n"), 0);
  EXPECT_EQ(logs::DataPrint(u"2023/11/14,1,2\n"), 0);
  EXPECT_EQ(Dbg(), kStamp + "trace 空き\r\n");
  EXPECT_EQ(Err(), kStamp + "[main][7][Info]: text\r\n");
  EXPECT_EQ(Data(), "2023/11/14,1,2\r\n");
}

TEST_F(Logs, EveryLineEndBecomesCrLfAndLinesAreAppendedInOrder) {
  logs::DebugPrint(u"a\nb\n");
  logs::DebugPrint(u"\n");
  logs::DebugPrint(u"c\r\n");
  EXPECT_EQ(Dbg(), kStamp + "a\r\nb\r\n" + kStamp + "\r\n" + kStamp + "c\r\r\n");
}

TEST_F(Logs, TimeStampIsLocalTimeZeroPadded) {
  const struct {
    tov::platform::ClockFn clock;
    const char* stamp;
  } cases[] = {
      {[]() -> std::int64_t { return 0; }, "[1970/01/01 00:00:00]"},
      {[]() -> std::int64_t { return 951782400; }, "[2000/02/29 00:00:00]"},
      {[]() -> std::int64_t { return 4102444799; }, "[2099/12/31 23:59:59]"},
  };
  for (const auto& c : cases) {
    tov::platform::SetClock(c.clock);
    fs::remove(err_);
    logs::ErrorPrint(u"x\n");
    EXPECT_EQ(Err(), std::string(c.stamp) + "x\r\n");
  }
}

TEST_F(Logs, ErrorPrefixNamesFunctionLineAndLevel) {
  const int line = __LINE__ + 1;
  TOV_ERR_LOG(Warn, "main", "count=%d %s\n", 5, "名前");
  TOV_ERR_LOG(Info, "main", "plain\n");
  TOV_ERR_LOG(Err, "DeviceSetup", "bad\n");
  EXPECT_EQ(Err(), kStamp + "[main][" + std::to_string(line) + "][Warn]: count=5 名前\r\n" + kStamp + "[main][" +
                       std::to_string(line + 1) + "][Info]: plain\r\n" + kStamp + "[DeviceSetup][" +
                       std::to_string(line + 2) + "][Err]: bad\r\n");
}

// The option separator has no line end: the next entry follows on its line.
TEST_F(Logs, AMessageWithoutLineEndRunsOn) {
  logs::ErrorPrint(u"---- Option -------------");
  const int line = __LINE__ + 1;
  TOV_ERR_LOG(Info, "main", "OptionInfo.DBGmode=%d\n", 2);
  EXPECT_EQ(Err(), kStamp + "---- Option -------------" + kStamp + "[main][" + std::to_string(line) +
                       "][Info]: OptionInfo.DBGmode=2\r\n");
}

std::string Escaped(std::string s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("[]().*+?^$\\|{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// The failure report of `writer` for `path`, as a pattern (any line number).
std::string Report(const char* writer, const char* bang, const fs::path& path) {
  return Escaped(kStamp) + "\\[" + writer + R"(\]\[\d+\]\[Err\]: file open error)" + Escaped(bang) + " \\[" +
         Escaped(path.string()) + "\\]\r\n";
}

// The data log's own report that its run of lost records starts.
std::string DataLossRun(const fs::path& path) {
  return Escaped(kStamp) + R"(\[DATA_PRINT\]\[\d+\]\[Err\]: data log open error \(No such file or directory\), )" +
         "records are lost until it works again \\[" + Escaped(path.string()) + "\\]\r\n";
}

bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// A log that cannot be opened loses each line and reports each loss once,
// in the other log(s).
TEST_F(Logs, AnUnreachableLogReportsEveryLostLineElsewhere) {
  const fs::path dbg = Unreachable(logs::DebugLogPath, "dbg.log");
  EXPECT_EQ(logs::DebugPrint(u"lost 1\n"), 1);
  EXPECT_EQ(logs::DebugPrint(u"lost 2\n"), 1);
  const std::string dbg_report = Report("LOG_PRINT", "!!", dbg);
  EXPECT_TRUE(Matches(Err(), dbg_report + dbg_report)) << Err();
  // The caller's buffer now holds the report.
  EXPECT_NE(std::u16string(logs::MainThreadBuffer).find(u"file open error!! ["), std::u16string::npos);

  const fs::path data = Unreachable(logs::DataLogPath, "data.log");
  fs::remove(err_);
  Place(logs::DebugLogPath, dbg_);
  EXPECT_EQ(logs::DataPrint(u"record\n"), 1);
  const std::string data_report = Report("DATA_PRINT", " !!", data);
  EXPECT_TRUE(Matches(Dbg(), data_report)) << Dbg();
  EXPECT_TRUE(Matches(Err(), DataLossRun(data) + data_report)) << Err();

  Place(logs::DataLogPath, data_);
  fs::remove(dbg_);
  const fs::path err = Unreachable(logs::ErrorLogPath, "err.log");
  EXPECT_EQ(logs::ErrorPrint(u"lost\n"), 1);
  EXPECT_TRUE(Matches(Dbg(), Report("ERR_LOG_PRINT", "!!", err))) << Dbg();
  EXPECT_FALSE(fs::exists(data_));
}

// When the report cannot be written either, the chain ends at once: every
// call returns 1 and nothing appears anywhere.
TEST_F(Logs, TwoUnreachableLogsEndTheReportChain) {
  Unreachable(logs::DebugLogPath, "dbg.log");
  Unreachable(logs::ErrorLogPath, "err.log");
  EXPECT_EQ(logs::DebugPrint(u"x\n"), 1);
  EXPECT_EQ(logs::ErrorPrint(u"x\n"), 1);
  EXPECT_EQ(logs::DataPrint(u"x\n"), 0);
  Unreachable(logs::DataLogPath, "data.log");
  EXPECT_EQ(logs::DataPrint(u"x\n"), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // data.log
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// With the data log and the debug log both gone, the error log receives the
// data log's report, not the debug log's.
TEST_F(Logs, DataAndDebugLogGoneTheErrorLogGetsTheDataReport) {
  Unreachable(logs::DebugLogPath, "dbg.log");
  const fs::path data = Unreachable(logs::DataLogPath, "data.log");
  EXPECT_EQ(logs::DataPrint(u"x\n"), 1);
  EXPECT_TRUE(Matches(Err(), DataLossRun(data) + Report("DATA_PRINT", " !!", data))) << Err();
}

// Held debug lines reach the file at the flush and when the hold ends, in
// the order they came: a line of a thread that does not hold its lines
// writes the held ones first. Error-log lines are never held.
TEST_F(Logs, HeldDebugLinesReachTheFileTogetherInTheirOrder) {
  {
    const tov::logs::HoldDebugLines hold;
    EXPECT_EQ(logs::DebugPrint(u"one\n"), 0);
    EXPECT_EQ(logs::ErrorPrint(u"error\n"), 0);
    EXPECT_FALSE(fs::exists(dbg_));
    EXPECT_EQ(Err(), kStamp + "error\r\n");
    tov::logs::FlushDebugLog();
    EXPECT_EQ(Dbg(), kStamp + "one\r\n");
    logs::DebugPrint(u"two\n");
    std::thread([] { logs::DebugPrint(u"other thread\n"); }).join();
    EXPECT_EQ(Dbg(), kStamp + "one\r\n" + kStamp + "two\r\n" + kStamp + "other thread\r\n");
    logs::DebugPrint(u"three\n");
  }
  EXPECT_EQ(Dbg(), kStamp + "one\r\n" + kStamp + "two\r\n" + kStamp + "other thread\r\n" + kStamp + "three\r\n");
  logs::DebugPrint(u"not held\n");
  EXPECT_TRUE(Dbg().ends_with(kStamp + "not held\r\n"));
}

// A batch that holds more than 64 KiB is written as it passes that size,
// every held line with it.
TEST_F(Logs, HeldDebugLinesAreWrittenOnceTheyPass64KiB) {
  const tov::logs::HoldDebugLines hold;
  const std::u16string text = std::u16string(99, u'x') + u"\n";
  const std::size_t line_bytes = kStamp.size() + 99 + 2;
  std::size_t lines = 0;
  while (!fs::exists(dbg_) && lines < 1000) {
    logs::DebugPrint(text.c_str());
    ++lines;
  }
  EXPECT_LT((lines - 1) * line_bytes, 64u * 1024);
  EXPECT_GE(lines * line_bytes, 64u * 1024);
  EXPECT_EQ(Dbg().size(), lines * line_bytes);
}

// A held debug log that cannot be opened at the flush loses the held lines
// and says so once in the error log; the next flush writes again.
TEST_F(Logs, AHeldDebugLogThatCannotBeOpenedReportsOncePerFlush) {
  const tov::logs::HoldDebugLines hold;
  const fs::path dbg = Unreachable(logs::DebugLogPath, "dbg.log");
  EXPECT_EQ(logs::DebugPrint(u"lost 1\n"), 0);
  EXPECT_EQ(logs::DebugPrint(u"lost 2\n"), 0);
  EXPECT_EQ(Err(), "");
  tov::logs::FlushDebugLog();
  EXPECT_TRUE(Matches(Err(), Report("LOG_PRINT", "!!", dbg))) << Err();
  Place(logs::DebugLogPath, dbg_);
  logs::DebugPrint(u"kept\n");
  tov::logs::FlushDebugLog();
  EXPECT_EQ(Dbg(), kStamp + "kept\r\n");
}

TEST_F(Logs, PrnBufHoldsAtMost1023Characters) {
  logs::Format("%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(std::u16string(logs::MainThreadBuffer), std::u16string(1023, u'x'));
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "あ";
  logs::Format("%s!", wide.c_str());
  EXPECT_EQ(std::u16string(logs::MainThreadBuffer), std::u16string(1023, u'あ'));
  logs::DebugPrint(logs::MainThreadBuffer);
  std::string line = kStamp;
  for (int i = 0; i < 1023; ++i) line += "あ";
  EXPECT_EQ(Dbg(), line);
}

// A trace line is written byte for byte as its text through logs::MainThreadBuffer would
// be: ASCII, other text, cut lines, line ends and a NUL alike.
TEST_F(Logs, TraceLinesReadAsThroughTheFormatBuffer) {
  // Formatted to 1023 (what the buffer takes), 1024 and 2005 characters.
  const std::string fits(1018, 'a'), one_over(1019, 'b'), long_ascii(2000, 'c');
  const char* const texts[] = {"plain\n", "a\nb\n\n", "c\r\n", "no line end", "名前=%d\n", "\xff\xfe bad\n",
                               fits.c_str(), one_over.c_str(), long_ascii.c_str(), "", "x\n\n\ny"};
  for (const char* text : texts) {
    fs::remove(dbg_);
    logs::DebugPrint(logs::Format("%s|%d|%c|", text, 7, 'z'));
    const std::string expected = Dbg();
    fs::remove(dbg_);
    logs::TracePrint("%s|%d|%c|", text, 7, 'z');
    EXPECT_EQ(Dbg(), expected) << text;
  }
  fs::remove(dbg_);
  logs::DebugPrint(logs::Format("before%cafter\n", '\0'));
  const std::string expected = Dbg();
  fs::remove(dbg_);
  logs::TracePrint("before%cafter\n", '\0');
  EXPECT_EQ(Dbg(), expected);
  EXPECT_EQ(expected, kStamp + "before");
}

int g_evaluated = 0;
int Counted(int v) {
  ++g_evaluated;
  return v;
}

// Level N is on when DBGmode is N or more: negatives act as 0, values above
// 5 as 5. Below its level a trace costs not even its arguments.
TEST_F(Logs, TraceLevelGatesDebugLogAndConsole) {
  for (const int mode : {-3, 0, 1, 2, 3, 4, 5, 6, 100}) {
    tov::logs::SetTraceLevel(mode);
    fs::remove(dbg_);
    g_evaluated = 0;
    testing::internal::CaptureStdout();
    for (int level = 2; level <= 5; ++level) TOV_TRACE(level, "level %d\n", Counted(level));
    TOV_CONSOLE_TRACE(5, "> echo %d\n", Counted(5));
    const std::string console = testing::internal::GetCapturedStdout();

    const int on = std::min(std::max(mode, 1), 5);
    std::string expected;
    for (int level = 2; level <= on; ++level) expected += kStamp + "level " + std::to_string(level) + "\r\n";
    EXPECT_EQ(Dbg(), expected) << "DBGmode " << mode;
    EXPECT_EQ(console, on == 5 ? "> echo 5\n" : "") << "DBGmode " << mode;
    EXPECT_EQ(g_evaluated, std::max(on - 1, 0) + (on == 5 ? 1 : 0)) << "DBGmode " << mode;
  }
}

}  // namespace

}  // namespace tov
