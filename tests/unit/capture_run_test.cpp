// The capture run over scripted pcap_next_ex results.
#include <gtest/gtest.h>

#include "app/options.h"
#include "capture/capture.h"
#include "server/state_source.h"
#include "support/console_capture.h"
#include "support/fake_pcap.h"
#include "support/log_files.h"

namespace {

using tovtest::ReadStep;

constexpr std::uint8_t kServer[4] = {10, 0, 0, 1};

class CaptureRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TOV_RunStateAllocate(run_, source_, 64, 16, 16)); }
  void TearDown() override { tov::logs::SetTraceLevel(0); }

  std::pair<int, std::string> Run(std::vector<ReadStep> reads) {
    pcap_.reads = std::move(reads);
    int status = 99;
    const std::string console = tovtest::ConsoleOf([&] { status = CaptureRun(pcap_, nullptr, kServer, run_); });
    return {status, console};
  }

  tovtest::LogFiles logs_;
  tovtest::FakePcap pcap_;
  tov::RowTableSource source_;
  TOV_RunState run_;
};

// Time-outs are read past in silence at every level; -2 ends the run with 0.
TEST_F(CaptureRunTest, TimeOutsAreSilentAndTheEndOfCaptureIsZero) {
  tov::logs::SetTraceLevel(5);
  const tovtest::Bytes other = tovtest::BuildFrame({.protocol = {0, 0, 0, 0}});
  const auto [status, console] = Run({{0, {}}, {0, {}}, {0, {}}, {1, other}, {0, {}}, {0, {}}, {-2, {}}, {1, other}});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pcap_.reads_done, 7) << "nothing is read after the end";
  EXPECT_EQ(console,
            "TIME  : 22:13:20,000123\nLEN   : 122\n<<<< IPADDR: 10.0.0.2.50000 -> 10.0.0.1.445 >>>>\n"
            "<< CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n");
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(CaptureRunTest, ReadErrorIsReportedAndEndsWithMinusOne) {
  pcap_.read_error = "The interface went down";
  const auto [status, console] = Run({{0, {}}, {-1, {}}, {0, {}}});
  EXPECT_EQ(status, -1);
  EXPECT_EQ(pcap_.reads_done, 2);
  EXPECT_EQ(console, "ERROR : Error reading the packets: The interface went down\n");
  EXPECT_EQ(logs_.ErrorTexts(), std::vector<std::string>{"Err:Error reading the packets: The interface went down"});
}

TEST_F(CaptureRunTest, OtherNegativeResultsEndQuietlyWithZero) {
  for (int end : {-2, -3, -100}) {
    pcap_.reads_done = 0;
    const auto [status, console] = Run({{end, {}}});
    EXPECT_EQ(status, 0) << end;
    EXPECT_EQ(console, "") << end;
  }
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(CaptureRunTest, EveryFrameIsHandledInOrder) {
  tov::logs::SetTraceLevel(4);
  const auto [status, console] = Run({{1, tovtest::BuildFrame({.src_ip = {10, 0, 0, 5}, .protocol = {0xFF, 'S', 'M', 'B'}})},
                                      {0, {}},
                                      {1, tovtest::BuildFrame(tovtest::FromServer({.protocol = {0xFF, 'S', 'M', 'B'}}))}});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(logs_.Debug(), tovtest::LogFiles::Stamped({"<< SMB1\n", ">> SMB1\n"}));
}

}  // namespace
