// The capture run over scripted pcap_next_ex results.
#include <gtest/gtest.h>

#include "app/options.h"
#include "capture/capture.h"
#include "server/state_source.h"
#include "smb2/message_framer.h"
#include "support/console_capture.h"
#include "support/fake_pcap.h"
#include "support/log_files.h"
#include "tracking/tracking.h"

namespace tov {

namespace {

using tov::test::ReadStep;

class CaptureRunTest : public ::testing::Test {
 protected:
  // Each test starts from freshly allocated run state tied to source_, and fails at once if the
  // allocation fails.
  void SetUp() override { ASSERT_TRUE(AllocateRunState(run_, source_, 64, 16, 16)); }
  // The trace level is global, so it is put back to 0 for the tests that follow.
  void TearDown() override { tov::logs::SetTraceLevel(0); }

  std::pair<int, std::string> Run(std::vector<ReadStep> reads) {
    pcap_.reads = std::move(reads);
    // 99 is neither 0 nor -1, so a status that CaptureRun never set would not pass as either
    // outcome.
    int status = 99;
    // The console text is collected only while CaptureRun runs over the scripted reads in pcap_.
    const std::string console = tov::test::ConsoleOf([&] { status = CaptureRun(pcap_, nullptr, follower_, sink_); });
    return {status, console};
  }

  tov::test::LogFiles logs_;
  tov::test::FakePcap pcap_;
  tov::RowTableSource source_;
  RunState run_;
  tov::StreamFollower follower_{{.servers = {tov::IpAddress::V4({10, 0, 0, 1})}}, tov::SmbStreamReaders()};
  // sink_ is declared after run_, so run_ already exists when sink_ binds to it.
  DispatchSink sink_{run_};
};

// An SMB2-built message whose protocol id is swapped for 0xFF 'S' 'M' 'B', so the framer sees
// SMB1.
const tov::test::Bytes kSmb1 = tov::test::Netbios(tov::test::Smb2Bytes({.protocol = {0xFF, 'S', 'M', 'B'}}));

// Time-outs are read past in silence at every level; -2 ends the run with 0.
TEST_F(CaptureRunTest, TimeOutsAreSilentAndTheEndOfCaptureIsZero) {
  tov::logs::SetTraceLevel(5);
  tov::test::Conversation conv;
  const auto handshake = conv.Handshake();
  const tov::test::Bytes smb1 = conv.Client(kSmb1);
  // The -2 is the seventh step, so the eighth frame is never read; only the SMB1 frame writes
  // console lines.
  const auto [status, console] = Run({{0, {}}, {1, handshake[1]}, {0, {}}, {1, handshake[2]}, {1, smb1}, {0, {}},
                                      {-2, {}}, {1, conv.Client(kSmb1)}});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pcap_.reads_done, 7) << "nothing is read after the end";
  EXPECT_EQ(console, "TIME  : 22:13:20,000123\nLEN   : " + std::to_string(smb1.size()) +
                         "\n<<<< IPADDR: 10.0.0.2.50000 -> 10.0.0.1.445 >>>>\n"
                         "<< CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n");
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(CaptureRunTest, ReadErrorIsReportedAndEndsWithMinusOne) {
  pcap_.read_error = "The interface went down";
  // The -1 is the second step, so the third step is never reached.
  const auto [status, console] = Run({{0, {}}, {-1, {}}, {0, {}}});
  EXPECT_EQ(status, -1);
  EXPECT_EQ(pcap_.reads_done, 2);
  EXPECT_EQ(console, "ERROR : Error reading the packets: The interface went down\n");
  EXPECT_EQ(logs_.ErrorTexts(), std::vector<std::string>{"Err:Error reading the packets: The interface went down"});
}

TEST_F(CaptureRunTest, OtherNegativeResultsEndQuietlyWithZero) {
  for (int end : {-2, -3, -100}) {
    // pcap_ lives through every pass of the loop, so its count is cleared before each run.
    pcap_.reads_done = 0;
    const auto [status, console] = Run({{end, {}}});
    EXPECT_EQ(status, 0) << end;
    EXPECT_EQ(console, "") << end;
  }
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(CaptureRunTest, EveryMessageIsHandledInOrder) {
  tov::logs::SetTraceLevel(4);
  tov::test::Conversation conv;
  std::vector<ReadStep> reads;
  for (const tov::test::Bytes& f : conv.Handshake()) reads.push_back({1, f});
  reads.push_back({1, conv.Client(kSmb1)});
  reads.push_back({0, {}});
  // The server's SMB1 reply comes after a time-out, and it is logged after the client's request.
  reads.push_back({1, conv.Server(tov::test::Netbios(tov::test::Smb2Bytes({.protocol = {0xFF, 'S', 'M', 'B'}})))});
  const auto [status, console] = Run(reads);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(logs_.Debug(), tov::test::LogFiles::Stamped({"<< SMB1\n", ">> SMB1\n"}));
  // Both SMB1 messages, one in each direction, are counted as not acted on.
  EXPECT_EQ(run_.NotActedOn[tov::Reason::Smb1], 2u);
}

}  // namespace

}  // namespace tov
