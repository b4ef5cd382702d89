// The handling of one frame: framing, bounds, direction, SMB2 header traces
// and the hand-over to the handlers, fed with crafted frames.
#include <gtest/gtest.h>

#include <string>

#include "app/options.h"
#include "capture/capture.h"
#include "server/state_source.h"
#include "support/console_capture.h"
#include "support/frame_builder.h"
#include "support/log_files.h"

namespace {

using tovtest::Bytes;
using tovtest::FrameSpec;
using tovtest::FromServer;
using tovtest::LogFiles;

constexpr std::uint8_t kServer[4] = {10, 0, 0, 1};
constexpr std::int32_t kUsec = 123;

// The level-5 lines every frame with readable endpoints opens with, for the
// default client 10.0.0.2:50000 and server 10.0.0.1:445.
std::string FrameLines(std::size_t len, bool from_server) {
  const std::string addresses = from_server ? "10.0.0.1.445 -> 10.0.0.2.50000" : "10.0.0.2.50000 -> 10.0.0.1.445";
  return "TIME  : 22:13:20,000123\nLEN   : " + std::to_string(len) + "\n<<<< IPADDR: " + addresses + " >>>>\n";
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tov::logs::SetTraceLevel(0);
    AddSession("10.0.0.2");
    ASSERT_TRUE(TOV_RunStateAllocate(run_, source_, 128, 16, 16));
  }
  void TearDown() override { tov::logs::SetTraceLevel(0); }

  void AddSession(const std::string& client) {
    tov::StateRow row;
    row.Set("SessionId", "7");
    row.Set("ClientComputerName", client);
    source_.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }

  // Hands over the first `caplen` bytes of `frame` in a buffer of exactly
  // that size, so that a read past them is caught by the sanitizers.
  FrameOutcome Handle(const Bytes& frame, std::size_t caplen = SIZE_MAX) {
    caplen = std::min(caplen, frame.size());
    const Bytes captured(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(caplen));
    pcap_pkthdr header = tovtest::CaptureHeader(frame, LogFiles::kNow, kUsec);
    header.caplen = static_cast<bpf_u_int32>(caplen);
    return TOV_HandleFrame(header, captured.data(), kServer, run_);
  }

  // From here on, the server has no sessions at all.
  void DropAllSessions() { ASSERT_TRUE(TOV_RunStateAllocate(run_, no_sessions_, 128, 16, 16)); }

  LogFiles logs_;
  tov::RowTableSource source_;
  tov::RowTableSource no_sessions_;
  TOV_RunState run_;
};

struct LengthCase {
  int ihl;
  int tcp_words;
};

class FrameLengthTest : public FrameTest, public ::testing::WithParamInterface<LengthCase> {};

// The SMB2 header moves with the IPv4 and TCP header lengths: a frame that
// ends exactly after the header is decoded, one byte less is dropped after
// the three level-5 frame lines, and a body right after the header reaches
// the handler that needs it.
TEST_P(FrameLengthTest, HeaderFollowsIpAndTcpHeaderLengths) {
  const auto [ihl, tcp_words] = GetParam();
  tov::logs::SetTraceLevel(5);
  const Bytes exact = tovtest::BuildFrame({.ihl = ihl, .tcp_words = tcp_words, .command = 3});
  ASSERT_EQ(exact.size(), 14u + ihl * 4 + tcp_words * 4 + 4 + 64);
  FrameOutcome outcome{};
  const std::string out = tovtest::ConsoleOf([&] { outcome = Handle(exact, exact.size() - 1); });
  EXPECT_EQ(outcome, FrameOutcome::TooShort);
  EXPECT_EQ(out, FrameLines(exact.size(), false));
  tov::logs::SetTraceLevel(0);
  EXPECT_EQ(Handle(exact), FrameOutcome::NoHandler) << "a TREE_CONNECT without its body reaches no handler";
  const Bytes with_body =
      tovtest::BuildFrame({.ihl = ihl, .tcp_words = tcp_words, .command = 3, .body = Bytes(8, 0)});
  EXPECT_EQ(Handle(with_body), FrameOutcome::TreeConnectRequest);
  EXPECT_EQ(Handle(with_body, with_body.size() - 1), FrameOutcome::NoHandler) << "RemainLen counts captured bytes";
}

INSTANTIATE_TEST_SUITE_P(Options, FrameLengthTest,
                         ::testing::Values(LengthCase{5, 5}, LengthCase{6, 5}, LengthCase{15, 5}, LengthCase{5, 8},
                                           LengthCase{5, 6}, LengthCase{5, 15}, LengthCase{15, 15}));

// Frames too short to show their endpoints get only the time and length
// lines; nothing is read beyond the captured bytes.
TEST_F(FrameTest, FramesWithoutEndpointsShowOnlyTimeAndLength) {
  tov::logs::SetTraceLevel(5);
  const Bytes frame = tovtest::BuildFrame({.ihl = 6});
  const std::size_t ports_end = 14 + 24 + 4;
  FrameOutcome outcome{};
  for (std::size_t caplen : {std::size_t{0}, std::size_t{14}, std::size_t{33}, ports_end - 1}) {
    const std::string out = tovtest::ConsoleOf([&] { outcome = Handle(frame, caplen); });
    EXPECT_EQ(outcome, FrameOutcome::NoEndpoints) << caplen;
    EXPECT_EQ(out, "TIME  : 22:13:20,000123\nLEN   : " + std::to_string(frame.size()) + "\n") << caplen;
  }
  // With the ports but not the TCP data offset: the address line, then dropped.
  const std::string out = tovtest::ConsoleOf([&] { outcome = Handle(frame, ports_end); });
  EXPECT_EQ(outcome, FrameOutcome::TooShort);
  EXPECT_EQ(out, FrameLines(frame.size(), false));
}

TEST_F(FrameTest, HeaderLengthsBelowFiveWordsAreDropped) {
  Bytes frame = tovtest::BuildFrame({.command = 3, .body = Bytes(64, 0)});
  for (std::uint8_t ihl = 0; ihl < 5; ++ihl) {
    frame[14] = static_cast<std::uint8_t>(0x40 | ihl);
    EXPECT_EQ(Handle(frame), FrameOutcome::BadHeaderLength) << int{ihl};
  }
  frame[14] = 0x45;
  for (std::uint8_t words = 0; words < 5; ++words) {
    frame[14 + 20 + 12] = static_cast<std::uint8_t>(words << 4);
    EXPECT_EQ(Handle(frame), FrameOutcome::BadHeaderLength) << int{words};
  }
}

struct DirectionCase {
  std::array<std::uint8_t, 4> src;
  std::array<std::uint8_t, 4> dst;
  FrameOutcome outcome;
};

class FrameDirectionTest : public FrameTest, public ::testing::WithParamInterface<DirectionCase> {};

// From the server is server-to-client, else to the server is
// client-to-server, else the frame is not the server's.
TEST_P(FrameDirectionTest, BySourceThenDestination) {
  const auto& c = GetParam();
  AddSession("10.0.0.9");
  const Bytes body = c.outcome == FrameOutcome::TreeConnectResponse ? tovtest::TreeConnectResponseBody() : Bytes(8, 0);
  EXPECT_EQ(Handle(tovtest::BuildFrame({.src_ip = c.src, .dst_ip = c.dst, .command = 3, .body = body})), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, FrameDirectionTest,
    ::testing::Values(DirectionCase{{10, 0, 0, 1}, {10, 0, 0, 2}, FrameOutcome::TreeConnectResponse},
                      DirectionCase{{10, 0, 0, 2}, {10, 0, 0, 1}, FrameOutcome::TreeConnectRequest},
                      // A server acting as a client of another host still sends from its address.
                      DirectionCase{{10, 0, 0, 1}, {10, 0, 0, 9}, FrameOutcome::TreeConnectResponse},
                      DirectionCase{{10, 0, 0, 2}, {10, 0, 0, 9}, FrameOutcome::NeitherDirection},
                      DirectionCase{{10, 0, 0, 3}, {10, 0, 1, 1}, FrameOutcome::NeitherDirection},
                      DirectionCase{{10, 0, 0, 9}, {10, 0, 0, 1}, FrameOutcome::TreeConnectRequest}));

TEST_F(FrameTest, FrameBetweenOtherHostsGetsOnlyItsFrameLines) {
  tov::logs::SetTraceLevel(5);
  const Bytes frame = tovtest::BuildFrame({.src_ip = {10, 0, 0, 2}, .dst_ip = {10, 0, 0, 3}, .command = 3});
  FrameOutcome outcome{};
  const std::string out = tovtest::ConsoleOf([&] { outcome = Handle(frame); });
  EXPECT_EQ(outcome, FrameOutcome::NeitherDirection);
  EXPECT_EQ(out,
            "TIME  : 22:13:20,000123\nLEN   : 122\n<<<< IPADDR: 10.0.0.2.50000 -> 10.0.0.3.445 >>>>\n");
  EXPECT_EQ(logs_.Debug(), "");
}

// SMB1 in either direction: one debug line at level 4, nothing else.
TEST_F(FrameTest, Smb1FramesAreNamedAndDropped) {
  tov::logs::SetTraceLevel(4);
  const FrameSpec smb1{.protocol = {0xFF, 'S', 'M', 'B'}, .command = 3, .body = Bytes(16, 0)};
  FrameOutcome outcomes[3]{};
  const std::string out = tovtest::ConsoleOf([&] {
    outcomes[0] = Handle(tovtest::BuildFrame(smb1));
    outcomes[1] = Handle(tovtest::BuildFrame(FromServer(smb1)));
    outcomes[2] = Handle(tovtest::BuildFrame({.protocol = {0xFE, 'S', 'M', 'X'}}));
  });
  EXPECT_EQ(outcomes[0], FrameOutcome::Smb1);
  EXPECT_EQ(outcomes[1], FrameOutcome::Smb1);
  EXPECT_EQ(outcomes[2], FrameOutcome::NotSmb2);
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"<< SMB1\n", ">> SMB1\n"}));
  EXPECT_EQ(out, "");
}

// At level 5 the endpoint line follows the frame lines, then the SMB2 check.
TEST_F(FrameTest, EndpointLinesNameClientAndServer) {
  tov::logs::SetTraceLevel(5);
  const FrameSpec other{.protocol = {0, 0, 0, 0}};
  FrameOutcome outcomes[2]{};
  const std::string out = tovtest::ConsoleOf([&] {
    outcomes[0] = Handle(tovtest::BuildFrame(other));
    outcomes[1] = Handle(tovtest::BuildFrame(FromServer(other)));
  });
  EXPECT_EQ(outcomes[0], FrameOutcome::NotSmb2);
  EXPECT_EQ(outcomes[1], FrameOutcome::NotSmb2);
  EXPECT_EQ(out, FrameLines(122, false) + "<< CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n" +
                                  FrameLines(122, true) + ">> CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n");
}

TEST_F(FrameTest, ClientWithoutSessionAtLevelFour) {
  tov::logs::SetTraceLevel(4);
  const FrameSpec stranger{.src_ip = {10, 0, 0, 77}, .command = 5};
  EXPECT_EQ(Handle(tovtest::BuildFrame(stranger)), FrameOutcome::NoSession);
  EXPECT_EQ(Handle(tovtest::BuildFrame(FromServer(stranger))), FrameOutcome::NoSession);
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"==== SMB Packet Recv ====\n", "TIME  : 20231114 22:13:20,000123\n",
                                              "LEN   : 122\n", "<< SMB2_HEADER_REQUEST\n", "SMB2 CMD:0x05\n",
                                              "<< TOV_SMB_SessionGet Data Not Find\n", "==== SMB Packet Send ====\n",
                                              "<< TOV_SMB_SessionGet Data Not Find\n"}));
}

// The request form at level 5: frame lines, endpoint line, header block.
TEST_F(FrameTest, RequestHeaderTraceOnTheConsoleAtLevelFive) {
  DropAllSessions();  // no snapshot rows to print after the header block
  tov::logs::SetTraceLevel(5);
  FrameOutcome outcome{};
  const std::string out =
      tovtest::ConsoleOf([&] { outcome = Handle(tovtest::BuildFrame({.src_ip = {10, 0, 0, 77}, .command = 0x1ABC})); });
  EXPECT_EQ(outcome, FrameOutcome::NoSession);
  EXPECT_EQ(out,
            "TIME  : 22:13:20,000123\nLEN   : 122\n<<<< IPADDR: 10.0.0.77.50000 -> 10.0.0.1.445 >>>>\n"
            "<< CL_IP_Port:10.0.0.77.50000  SV_IP_Port:10.0.0.1.445\n"
            "TIME  : 20231114 22:13:20,000123\nLEN   : 122\n<< SMB2_HEADER_REQUEST\nSMB2 CMD:0x1ABC\n");
}

struct ResponseTraceCase {
  std::uint16_t command;
  const char* hex;
  const char* name;  // nullptr: no name line
};

class ResponseTraceTest : public FrameTest, public ::testing::WithParamInterface<ResponseTraceCase> {};

// The response form names the command when the table knows it; codes above
// the table get their code lines only, with every hexadecimal digit.
TEST_P(ResponseTraceTest, DebugLogAtLevelFourAndConsoleAtFive) {
  const auto& c = GetParam();
  const Bytes frame = tovtest::BuildFrame(FromServer({.command = c.command}));
  const std::string code = std::string("SMB2 CMD : 0x") + c.hex + "\n";
  const std::string name = c.name ? std::string("SMB CMD:") + c.name + "\n" : "";

  tov::logs::SetTraceLevel(4);
  EXPECT_EQ(tovtest::ConsoleOf([&] { Handle(frame); }), "");
  std::string expected = LogFiles::Stamped({"==== SMB Packet Send ====\n", "TIME  : 20231114 22:13:20,000123\n",
                                            "LEN   : 122\n", ">> SMB2_HEADER_RESPONSE\n", code.c_str()});
  if (c.name) expected += LogFiles::Stamped({name.c_str()});
  EXPECT_EQ(logs_.Debug(), expected);

  tov::logs::SetTraceLevel(5);
  const std::string out = tovtest::ConsoleOf([&] { Handle(frame); });
  // The session snapshot prints its rows between the endpoint line and the
  // header block; the block itself closes the frame's output.
  const std::string block = std::string("TIME  : 20231114 22:13:20,000123\nLEN   : 122\n>> SMB2_HEADER_RESPONSE\n") +
                            "SMB2 CMD:0x" + c.hex + "\n" + (c.name ? "SMB CMD:" + std::string(c.name) + "\n\n" : "");
  EXPECT_TRUE(out.starts_with(FrameLines(122, true) + ">> CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n"))
      << out;
  EXPECT_TRUE(out.ends_with(block)) << out;
}

INSTANTIATE_TEST_SUITE_P(Commands, ResponseTraceTest,
                         ::testing::Values(ResponseTraceCase{0x0000, "00", "SMB2_NEGOTIATE"},
                                           ResponseTraceCase{0x0003, "03", "SMB2_TREE_CONNECT"},
                                           ResponseTraceCase{0x0012, "12", "SMB2_OPLOCK_BREAK"},
                                           ResponseTraceCase{0x0013, "13", nullptr},
                                           ResponseTraceCase{0x0100, "100", nullptr},
                                           ResponseTraceCase{0xFFFF, "FFFF", nullptr}));

// Level 3 keeps only the session-setup response line; below that, nothing.
TEST_F(FrameTest, LowerLevelsWriteOnlyWhatTheirGateAllows) {
  const Bytes setup_response = tovtest::BuildFrame(FromServer({.command = 1}));
  const Bytes setup_request = tovtest::BuildFrame({.command = 1});
  const std::string out = tovtest::ConsoleOf([&] {
    for (int level : {0, 1, 2, 3}) {
      tov::logs::SetTraceLevel(level);
      Handle(setup_response);
      Handle(setup_request);
    }
  });
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({">> SESSION_SETUP_RESPONSE----START END----\n"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(FrameTest, SessionSetupLinesAtLevelsFourAndFive) {
  tov::logs::SetTraceLevel(5);
  const std::string out = tovtest::ConsoleOf([&] {
    Handle(tovtest::BuildFrame(FromServer({.command = 1})));
    Handle(tovtest::BuildFrame({.command = 1}));
  });
  EXPECT_NE(out.find("SMB CMD:SMB2_SESSION_SETUP\n\nSMB CMD:NONE\n\n"), std::string::npos);
  const std::string debug = logs_.Debug();
  EXPECT_NE(debug.find("]SMB CMD:SMB2_SESSION_SETUP\r\n[2023/11/14 22:13:20]>> SESSION_SETUP_RESPONSE----START "
                       "END----\r\n"),
            std::string::npos)
      << debug;
  EXPECT_TRUE(debug.ends_with("]SMB2 CMD:0x01\r\n[2023/11/14 22:13:20]<< SMB2_SESSION_SETUP ---- START END ----\r\n"))
      << debug;
}

struct DispatchCase {
  bool from_server;
  std::uint16_t command;
  std::size_t body;
  FrameOutcome outcome;
};

class DispatchTest : public FrameTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, ByDirectionCommandAndRemainingLength) {
  const auto& c = GetParam();
  const FrameSpec spec{.command = c.command, .body = Bytes(c.body, 0)};
  EXPECT_EQ(Handle(tovtest::BuildFrame(c.from_server ? FromServer(spec) : spec)), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTest,
    ::testing::Values(DispatchCase{true, 3, 12, FrameOutcome::TreeConnectResponse},
                      DispatchCase{true, 3, 11, FrameOutcome::NoHandler},
                      DispatchCase{false, 3, 8, FrameOutcome::TreeConnectRequest},
                      DispatchCase{false, 3, 7, FrameOutcome::NoHandler},
                      DispatchCase{false, 5, 0, FrameOutcome::CreateSetInfoRequest},
                      DispatchCase{false, 0x11, 0, FrameOutcome::CreateSetInfoRequest},
                      DispatchCase{true, 5, 80, FrameOutcome::CreateResponseTrace},
                      DispatchCase{true, 5, 79, FrameOutcome::NoHandler},
                      DispatchCase{true, 0x11, 40, FrameOutcome::NoHandler},
                      DispatchCase{true, 1, 0, FrameOutcome::SessionSetupTrace},
                      DispatchCase{false, 1, 0, FrameOutcome::SessionSetupTrace},
                      DispatchCase{false, 4, 0, FrameOutcome::TreeDisconnectRequest},
                      DispatchCase{true, 4, 0, FrameOutcome::NoHandler},
                      DispatchCase{false, 2, 0, FrameOutcome::LogoffRequest},
                      DispatchCase{true, 2, 0, FrameOutcome::NoHandler},
                      DispatchCase{false, 8, 100, FrameOutcome::NoHandler}));

TEST_F(FrameTest, CreateResponseLineAtLevelFour) {
  tov::logs::SetTraceLevel(4);
  Handle(tovtest::BuildFrame(FromServer({.command = 5, .body = Bytes(80, 0)})));
  EXPECT_TRUE(logs_.Debug().ends_with("]SMB CMD:SMB2_CREATE\r\n[2023/11/14 22:13:20]>> SMB2_CTRATE_RESPONS ---- START "
                                      "END ----\r\n"))
      << logs_.Debug();
}

// The snapshot fills as many rows as the session table holds: a client past
// row 64 is found, and one past the table's end is not.
TEST_F(FrameTest, SessionSnapshotIsBoundedByTheTable) {
  tov::RowTableSource many;
  for (int i = 0; i < 100; ++i) {
    tov::StateRow row;
    row.Set("ClientComputerName", "192.168.0." + std::to_string(i));
    many.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }
  const Bytes late_client = tovtest::BuildFrame({.src_ip = {192, 168, 0, 90}, .command = 3, .body = Bytes(8, 0)});
  TOV_RunState big;
  ASSERT_TRUE(TOV_RunStateAllocate(big, many, 100, 4, 4));
  pcap_pkthdr header = tovtest::CaptureHeader(late_client, LogFiles::kNow, 0);
  EXPECT_EQ(TOV_HandleFrame(header, late_client.data(), kServer, big), FrameOutcome::TreeConnectRequest);
  TOV_RunState small;
  ASSERT_TRUE(TOV_RunStateAllocate(small, many, 64, 4, 4));
  EXPECT_EQ(TOV_HandleFrame(header, late_client.data(), kServer, small), FrameOutcome::NoSession);
}

// Only the first header of a compounded segment counts.
TEST_F(FrameTest, CompoundedRequestIsHandledByItsFirstCommand) {
  Bytes second = tovtest::BuildFrame({.command = 5, .body = tovtest::CreateRequestBody(u"x")});
  second.erase(second.begin(), second.begin() + 58);
  FrameSpec first{.command = 4, .body = Bytes(8, 0)};
  first.body.insert(first.body.end(), second.begin(), second.end());
  EXPECT_EQ(Handle(tovtest::BuildFrame(first)), FrameOutcome::TreeDisconnectRequest);
}

}  // namespace
