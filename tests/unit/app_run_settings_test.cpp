// The run loop's settings: read from Capture and Server, each bad value
// said once in the error log and replaced by its default.
#include <gtest/gtest.h>

#include <cstring>

#include "app/options.h"
#include "app/run_settings.h"
#include "support/log_files.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

class RunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(saved_ini_, SettingsFile, sizeof saved_ini_);
    std::snprintf(SettingsFile, sizeof SettingsFile, "%s", (dir_.path() / "TOVagent.ini").c_str());
  }
  void TearDown() override {
    std::memcpy(SettingsFile, saved_ini_, sizeof saved_ini_);
    RunOption = RunOptions{};
  }
  void Read(const std::string& text) {
    tov::test::WriteFile(dir_.path() / "TOVagent.ini", text);
    RunOptionRead(SettingsFile);
  }

  tov::test::TempDir dir_;
  tov::test::LogFiles logs_;

 private:
  char saved_ini_[kPathBufSize];
};

TEST_F(RunSettingsTest, GoodValuesAreTakenMissingOnesDefault) {
  Read("[Capture]\nQueueMiB=8\nDecideDelayMs=0\n[Server]\nSessionRefreshMs=250\nNameCacheSec=0\n");
  EXPECT_EQ(RunOption.QueueMiB, 8);
  EXPECT_EQ(RunOption.DecideDelayMs, 0);
  EXPECT_EQ(RunOption.SessionRefreshMs, 250);
  EXPECT_EQ(RunOption.NameCacheSec, 0);
  EXPECT_EQ(RunOption.BufferMiB, 64);
  EXPECT_EQ(RunOption.MaxConnections, 65536);
  EXPECT_EQ(RunOption.IdleConnectionSec, 600);
  EXPECT_EQ(RunOption.SessionQueriesPerSec, 4);
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(RunSettingsTest, BadValuesGiveOneLineEachAndTheDefault) {
  Read("[Capture]\nBufferMiB=lots\nQueueMiB=0\nDecideDelayMs=-5\nMaxConnections=12x\n"
       "[Server]\nSessionQueriesPerSec=99999999999\n");
  EXPECT_EQ(RunOption.BufferMiB, 64);
  EXPECT_EQ(RunOption.QueueMiB, 64);
  EXPECT_EQ(RunOption.DecideDelayMs, 2000);
  EXPECT_EQ(RunOption.MaxConnections, 65536);
  EXPECT_EQ(RunOption.SessionQueriesPerSec, 4);
  EXPECT_EQ(logs_.ErrorTexts(),
            (std::vector<std::string>{
                "Warn:[Capture] BufferMiB=lots is not a number from 1 to 4096; the default 64 is used",
                "Warn:[Capture] QueueMiB=0 is not a number from 1 to 4096; the default 64 is used",
                "Warn:[Capture] DecideDelayMs=-5 is not a number from 0 to 60000; the default 2000 is used",
                "Warn:[Capture] MaxConnections=12x is not a number from 1 to 1000000; the default 65536 is used",
                "Warn:[Server] SessionQueriesPerSec=99999999999 is not a number from 1 to 1000; the default 4 is used",
            }));
}

}  // namespace

namespace {

TEST_F(RunSettingsTest, AlertChangesPerMinuteIsCheckedLikeTheOtherNumbers) {
  Read("");
  EXPECT_EQ(RunOption.AlertChangesPerMinute, 300);
  Read("[Alert]\nChangesPerMinute=0\n");
  EXPECT_EQ(RunOption.AlertChangesPerMinute, 0);
  Read("[alert]\nchangesperminute = 1000000\n");
  EXPECT_EQ(RunOption.AlertChangesPerMinute, 1000000);
  Read("[Alert]\nChangesPerMinute=-1\n");
  EXPECT_EQ(RunOption.AlertChangesPerMinute, 300);
  Read("[Alert]\nChangesPerMinute=a few hundred\n");
  EXPECT_EQ(RunOption.AlertChangesPerMinute, 300);
  EXPECT_EQ(logs_.ErrorTexts(),
            (std::vector<std::string>{
                "Warn:[Alert] ChangesPerMinute=-1 is not a number from 0 to 1000000; the default 300 is used",
                "Warn:[Alert] ChangesPerMinute=a few hundred is not a number from 0 to 1000000; the default 300 is "
                "used"}));
}

}  // namespace
}  // namespace tov
