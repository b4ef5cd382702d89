// The handling of one message as the capture hands it on: its trace lines,
// the session lookup, the hand-over by direction and command, SMB1 and
// encrypted messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/options.h"
#include "logs/logs.h"
#include "server/state_source.h"
#include "support/console_capture.h"
#include "support/frame_builder.h"
#include "support/log_files.h"
#include "smb2/status.h"
#include "tracking/tracking.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::FrameSpec;
using tov::test::FromServer;
using tov::test::LogFiles;

constexpr tov::IpAddress kServer = tov::IpAddress::V4({10, 0, 0, 1});
constexpr std::int32_t kUsec = 123;
constexpr std::uint32_t kFrameLen = 122;

// The level-5 lines every message opens with, for the default client
// 10.0.0.2:50000 and server 10.0.0.1:445.
std::string MessageLines(bool from_server) {
  const std::string addresses = from_server ? "10.0.0.1.445 -> 10.0.0.2.50000" : "10.0.0.2.50000 -> 10.0.0.1.445";
  return "TIME  : 22:13:20,000123\nLEN   : 122\n<<<< IPADDR: " + addresses + " >>>>\n" +
         (from_server ? ">>" : "<<") + " CL_IP_Port:10.0.0.2.50000  SV_IP_Port:10.0.0.1.445\n";
}

tov::MessageProtocol ProtocolOf(const FrameSpec& spec) {
  if (spec.protocol[0] == 0xFF) return tov::MessageProtocol::Smb1;
  if (spec.protocol[0] == 0xFD) return tov::MessageProtocol::Transform;
  return tov::MessageProtocol::Smb2;
}

class MessageDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tov::logs::SetTraceLevel(0);
    // The session of the frames below, which name no session of their own.
    AddSession("10.0.0.2", "0", "alice");
    ASSERT_TRUE(AllocateRunState(run_, source_, 128, 16, 16));
  }
  void TearDown() override { tov::logs::SetTraceLevel(0); }

  void AddSession(const std::string& client, const std::string& id, const std::string& user) {
    tov::StateRow row;
    row.Set("SessionId", id);
    row.Set("ClientComputerName", client);
    row.Set("ClientUserName", user);
    source_.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }

  // The message of `spec` as the capture would hand it on, its bytes cut
  // to `keep` in a buffer of exactly that size.
  FrameOutcome Handle(const FrameSpec& spec, std::size_t keep = SIZE_MAX,
                      const tov::smb2::Answer* answer = nullptr) {
    Bytes bytes = tov::test::Smb2Bytes(spec);
    bytes.resize(std::min(keep, bytes.size()));
    bytes.shrink_to_fit();
    tov::FramedMessage m;
    const bool from_server = spec.src_ip.address == kServer;
    m.meta.time.sec = LogFiles::kNow;
    m.meta.time.usec = kUsec;
    m.meta.frame_len = kFrameLen;
    m.meta.direction = from_server ? Direction::ServerToClient : Direction::ClientToServer;
    m.meta.server_ip = kServer;
    m.meta.client_ip = from_server ? spec.dst_ip : spec.src_ip;
    m.meta.server_port = from_server ? spec.src_port : spec.dst_port;
    m.meta.client_port = from_server ? spec.dst_port : spec.src_port;
    m.meta.protocol = ProtocolOf(spec);
    m.meta.message_len = static_cast<std::uint32_t>(bytes.size());
    m.bytes = bytes;
    tov::smb2::Message decoded = tov::smb2::Decode(m);
    // What the capture side's decryptor found, for a transform.
    if (auto* encrypted = std::get_if<tov::smb2::Encrypted>(&decoded.body)) encrypted->why = encrypted_why_;
    return DispatchMessage(decoded, run_, answer);
  }

  // From here on, the server has no sessions at all.
  void DropAllSessions() { ASSERT_TRUE(AllocateRunState(run_, no_sessions_, 128, 16, 16)); }

  tov::smb2::NoKeyReason encrypted_why_ = tov::smb2::NoKeyReason::NoHashes;
  LogFiles logs_;
  tov::RowTableSource source_;
  tov::RowTableSource no_sessions_;
  RunState run_;
};

// SMB1 in either direction: one debug line at level 4, nothing else.
TEST_F(MessageDispatchTest, Smb1MessagesAreNamedAndDropped) {
  tov::logs::SetTraceLevel(4);
  const FrameSpec smb1{.protocol = {0xFF, 'S', 'M', 'B'}, .command = 3, .body = Bytes(16, 0)};
  FrameOutcome outcomes[2]{};
  const std::string out = tov::test::ConsoleOf([&] {
    outcomes[0] = Handle(smb1);
    outcomes[1] = Handle(FromServer(smb1));
  });
  EXPECT_EQ(outcomes[0], FrameOutcome::Smb1);
  EXPECT_EQ(outcomes[1], FrameOutcome::Smb1);
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"<< SMB1\n", ">> SMB1\n"}));
  EXPECT_EQ(out, "");
}

// At level 5 every message opens with its time, length, address and
// endpoint lines, taken from where and when the capture saw it.
TEST_F(MessageDispatchTest, EndpointLinesNameClientAndServer) {
  tov::logs::SetTraceLevel(5);
  const FrameSpec smb1{.protocol = {0xFF, 'S', 'M', 'B'}};
  const std::string out = tov::test::ConsoleOf([&] {
    Handle(smb1);
    Handle(FromServer(smb1));
  });
  EXPECT_EQ(out, MessageLines(false) + MessageLines(true));
}

TEST_F(MessageDispatchTest, ClientWithoutSessionAtLevelFour) {
  tov::logs::SetTraceLevel(4);
  const FrameSpec stranger{.src_ip = {10, 0, 0, 77}, .command = 5};
  EXPECT_EQ(Handle(stranger), FrameOutcome::NoSession);
  EXPECT_EQ(Handle(FromServer(stranger)), FrameOutcome::NoSession);
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({"==== SMB Packet Recv ====\n", "TIME  : 20231114 22:13:20,000123\n",
                                              "LEN   : 122\n", "<< SMB2_HEADER_REQUEST\n", "SMB2 CMD:0x05\n",
                                              "<< TOV_SMB_SessionGet Data Not Find\n", "==== SMB Packet Send ====\n",
                                              "<< TOV_SMB_SessionGet Data Not Find\n"}));
}

// The request form at level 5: message lines, then the header block.
TEST_F(MessageDispatchTest, RequestHeaderTraceOnTheConsoleAtLevelFive) {
  DropAllSessions();  // no snapshot rows to print after the header block
  tov::logs::SetTraceLevel(5);
  FrameOutcome outcome{};
  const std::string out = tov::test::ConsoleOf([&] { outcome = Handle({.src_ip = {10, 0, 0, 77}, .command = 0x1ABC}); });
  EXPECT_EQ(outcome, FrameOutcome::NoSession);
  EXPECT_EQ(out,
            "TIME  : 22:13:20,000123\nLEN   : 122\n<<<< IPADDR: 10.0.0.77.50000 -> 10.0.0.1.445 >>>>\n"
            "<< CL_IP_Port:10.0.0.77.50000  SV_IP_Port:10.0.0.1.445\n"
            "TIME  : 20231114 22:13:20,000123\nLEN   : 122\n<< SMB2_HEADER_REQUEST\nSMB2 CMD:0x1ABC\n");
}

TEST_F(MessageDispatchTest, MessageWithoutItsWholeHeaderIsDropped) {
  tov::logs::SetTraceLevel(4);
  EXPECT_EQ(Handle({.command = 3}, 63), FrameOutcome::TooShort);
  EXPECT_EQ(logs_.Debug(), "");
}

struct ResponseTraceCase {
  std::uint16_t command;
  const char* hex;
  const char* name;  // nullptr: no name line
};

class ResponseTraceTest : public MessageDispatchTest, public ::testing::WithParamInterface<ResponseTraceCase> {};

// The response form names the command when the table knows it; codes above
// the table get their code lines only, with every hexadecimal digit.
TEST_P(ResponseTraceTest, DebugLogAtLevelFourAndConsoleAtFive) {
  const auto& c = GetParam();
  const FrameSpec spec = FromServer({.command = c.command});
  const std::string code = std::string("SMB2 CMD : 0x") + c.hex + "\n";
  const std::string name = c.name ? std::string("SMB CMD:") + c.name + "\n" : "";

  tov::logs::SetTraceLevel(4);
  EXPECT_EQ(tov::test::ConsoleOf([&] { Handle(spec); }), "");
  std::string expected = LogFiles::Stamped({"==== SMB Packet Send ====\n", "TIME  : 20231114 22:13:20,000123\n",
                                            "LEN   : 122\n", ">> SMB2_HEADER_RESPONSE\n", code.c_str()});
  if (c.name) expected += LogFiles::Stamped({name.c_str()});
  EXPECT_EQ(logs_.Debug(), expected);

  tov::logs::SetTraceLevel(5);
  const std::string out = tov::test::ConsoleOf([&] { Handle(spec); });
  // The session snapshot prints its rows between the endpoint line and the
  // header block; the block itself closes the message's output.
  const std::string block = std::string("TIME  : 20231114 22:13:20,000123\nLEN   : 122\n>> SMB2_HEADER_RESPONSE\n") +
                            "SMB2 CMD:0x" + c.hex + "\n" + (c.name ? "SMB CMD:" + std::string(c.name) + "\n\n" : "");
  EXPECT_TRUE(out.starts_with(MessageLines(true))) << out;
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
TEST_F(MessageDispatchTest, LowerLevelsWriteOnlyWhatTheirGateAllows) {
  const std::string out = tov::test::ConsoleOf([&] {
    for (int level : {0, 1, 2, 3}) {
      tov::logs::SetTraceLevel(level);
      Handle(FromServer({.command = 1}));
      Handle({.command = 1});
    }
  });
  EXPECT_EQ(logs_.Debug(), LogFiles::Stamped({">> SESSION_SETUP_RESPONSE----START END----\n"}));
  EXPECT_EQ(out, "");
  EXPECT_EQ(logs_.Error(), "");
}

TEST_F(MessageDispatchTest, SessionSetupLinesAtLevelsFourAndFive) {
  tov::logs::SetTraceLevel(5);
  const std::string out = tov::test::ConsoleOf([&] {
    Handle(FromServer({.command = 1}));
    Handle({.command = 1});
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

class DispatchTest : public MessageDispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, ByDirectionCommandAndRemainingLength) {
  const auto& c = GetParam();
  const FrameSpec spec{.command = c.command, .body = Bytes(c.body, 0)};
  EXPECT_EQ(Handle(c.from_server ? FromServer(spec) : spec), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTest,
    ::testing::Values(DispatchCase{true, 3, 12, FrameOutcome::TreeConnectResponse},
                      DispatchCase{true, 3, 11, FrameOutcome::NoHandler},
                      DispatchCase{false, 3, 8, FrameOutcome::TreeConnectRequest},
                      // A request cut short is said as a short body by its handler.
                      DispatchCase{false, 3, 7, FrameOutcome::TreeConnectRequest},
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

// A session counts on the connection its sign-in succeeded on, on one a
// binding sign-in joined, and on one whose requests the server answered;
// the server's "no such session" on a connection stops the request. A
// request never takes another session of its address.
TEST_F(MessageDispatchTest, SessionCountsOnlyOnConnectionsTheServerAcceptedItOn) {
  namespace smb2 = tov::smb2;
  constexpr std::uint64_t kListed = 0;      // the server's list has it (the fixture's)
  constexpr std::uint64_t kWireOnly = 41;  // signed in on the wire, never listed
  const smb2::Answer deleted{smb2::kStatusUserSessionDeleted, std::nullopt};
  const smb2::Answer not_found{smb2::kStatusObjectNameNotFound, std::nullopt};
  const auto on = [](std::uint16_t port, std::uint64_t session, std::uint16_t command) {
    return FrameSpec{.src_port = port, .command = command, .session_id = session};
  };
  const auto create = [&](std::uint16_t port, std::uint64_t session) { return on(port, session, 5); };
  const auto tree_connect = [](std::uint16_t port, std::uint64_t session) {
    return FrameSpec{.src_port = port,
                     .command = 3,
                     .session_id = session,
                     .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")};
  };
  const smb2::Answer accepted{smb2::kStatusSuccess, std::nullopt};
  const auto signed_in = [&](std::uint16_t port, std::uint64_t session) {
    return FromServer(on(port, session, 1));  // SESSION_SETUP response, STATUS_SUCCESS
  };
  const struct {
    const char* name;
    std::vector<FrameSpec> before;
    FrameSpec request;
    const smb2::Answer* answer;
    FrameOutcome outcome;
    std::uint64_t without_user;
  } cases[] = {
      {"listed, nothing on the wire", {}, create(50000, kListed), nullptr, FrameOutcome::CreateSetInfoRequest, 0},
      {"listed, refused on this connection", {signed_in(50000, kListed)}, create(50001, kListed), &deleted,
       FrameOutcome::SessionNotOnConnection, 0},
      {"signed in here, never listed", {signed_in(50000, kWireOnly)}, create(50000, kWireOnly), nullptr,
       FrameOutcome::CreateSetInfoRequest, 1},
      {"signed in elsewhere, never listed", {signed_in(50000, kWireOnly)}, create(50001, kWireOnly), nullptr,
       FrameOutcome::NoSession, 0},
      {"bound to this connection too", {signed_in(50000, kWireOnly), signed_in(50001, kWireOnly)},
       create(50001, kWireOnly), nullptr, FrameOutcome::CreateSetInfoRequest, 1},
      {"older than the capture, answered", {}, create(50002, kWireOnly), &not_found,
       FrameOutcome::CreateSetInfoRequest, 1},
      {"older than the capture, its share connected", {}, tree_connect(50002, kWireOnly), &accepted,
       FrameOutcome::TreeConnectRequest, 1},
      {"older than the capture, another request answered", {FromServer(on(50002, kWireOnly, 8))},
       create(50002, kWireOnly), nullptr, FrameOutcome::CreateSetInfoRequest, 1},
      {"logged off", {signed_in(50000, kWireOnly), on(50000, kWireOnly, 2)}, create(50000, kWireOnly), nullptr,
       FrameOutcome::NoSession, 0},
  };
  for (const auto& c : cases) {
    ResetRunState(run_);
    for (const FrameSpec& spec : c.before) Handle(spec);
    EXPECT_EQ(Handle(c.request, SIZE_MAX, c.answer), c.outcome) << c.name;
    EXPECT_EQ(run_.RequestsWithoutUser, c.without_user) << c.name;
    EXPECT_EQ(run_.NotActedOn[tov::Reason::SessionNotOnConnection],
              c.outcome == FrameOutcome::SessionNotOnConnection ? 1u : 0u)
        << c.name;
    if (c.without_user > 0) {
      // The row decided with: after the client's one listed row.
      EXPECT_EQ(run_.SessionRows[1].SessionId, kWireOnly) << c.name;
      EXPECT_TRUE(run_.SessionRows[1].ClientUserName.empty()) << c.name << ": never the listed session's user";
    }
  }
}

TEST_F(MessageDispatchTest, CreateResponseLineAtLevelFour) {
  tov::logs::SetTraceLevel(4);
  Handle(FromServer({.command = 5, .body = Bytes(80, 0)}));
  EXPECT_TRUE(logs_.Debug().ends_with("]SMB CMD:SMB2_CREATE\r\n[2023/11/14 22:13:20]>> SMB2_CTRATE_RESPONS ---- START "
                                      "END ----\r\n"))
      << logs_.Debug();
}

// A client is found however many other clients' sessions the server lists
// before it: the table holds the client's own rows.
TEST_F(MessageDispatchTest, LateClientIsFoundPastTheTableSize) {
  tov::RowTableSource many;
  for (int i = 0; i < 100; ++i) {
    tov::StateRow row;
    row.Set("ClientComputerName", "192.168.0." + std::to_string(i));
    many.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }
  const FrameSpec late_client{.src_ip = {192, 168, 0, 90}, .command = 3, .body = Bytes(8, 0)};
  ASSERT_TRUE(AllocateRunState(run_, many, 100, 4, 4));
  EXPECT_EQ(Handle(late_client), FrameOutcome::TreeConnectRequest);
  ASSERT_TRUE(AllocateRunState(run_, many, 64, 4, 4));
  EXPECT_EQ(Handle(late_client), FrameOutcome::TreeConnectRequest);
}

// A transform message naming `session` ([MS-SMB2] 2.2.41: its SessionId
// at 44, where the SMB2 header's SessionId has its upper half).
FrameSpec Transform(std::uint32_t session, bool from_server = false) {
  const FrameSpec spec{.protocol = {0xFD, 'S', 'M', 'B'}, .process_id = 0, .session_id = std::uint64_t{session} << 32};
  return from_server ? FromServer(spec) : spec;
}

// An encrypted session is named once in the error log, with its client and
// the user the session view knows, whatever the direction of its messages;
// nothing is recorded from it, but every message is counted.
TEST_F(MessageDispatchTest, EncryptedSessionIsNamedOnceWithWhatToDo) {
  AddSession("10.0.0.9", "12345", "bob");
  tov::logs::SetTraceLevel(4);
  FrameSpec other_client = Transform(12345);
  other_client.src_ip = {10, 0, 0, 9};
  other_client.src_port = 50123;
  EXPECT_EQ(Handle(other_client), FrameOutcome::Transform);
  EXPECT_EQ(Handle(Transform(12345, true)), FrameOutcome::Transform);
  EXPECT_EQ(Handle(Transform(99)), FrameOutcome::Transform);  // unknown id: no user, never another session's
  EXPECT_EQ(Handle(Transform(99)), FrameOutcome::Transform);
  EXPECT_EQ(run_.NotActedOn[tov::Reason::Encrypted], 4u);
  const std::string error = logs_.Error();
  const std::string prefix = std::string(LogFiles::kStamp) + "[TOV_HandleMessage][";
  ASSERT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;
  const std::string first = error.substr(0, error.find('\n'));
  const std::string second = error.substr(first.size() + 1);
  EXPECT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_NE(first.find("][Warn]: Session 12345 of client 10.0.0.9 port 50123 (user bob) is encrypted: its share "
                       "connections and file accesses are not visible and are not logged: no NtHashes file is set. "
                       "To read it, give the agent the NT hashes"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\"NtHashes=\" in section [Keys] (tovreplay: --nt-hashes)"), std::string::npos);
  EXPECT_NE(second.find("][Warn]: Session 99 of client 10.0.0.2 port 50000 (user not known) is encrypted"),
            std::string::npos)
      << second;
  EXPECT_EQ(logs_.Data(), "");
  EXPECT_EQ(logs_.Debug(), "");
}

// Each reason a session's messages stay unread is counted under its own
// reason and said once, with what gives the agent the key; a message too
// large to keep is counted and never said.
TEST_F(MessageDispatchTest, UnreadEncryptedSessionSaysWhy) {
  using tov::smb2::NoKeyReason;
  struct Case {
    NoKeyReason why;
    tov::Reason counted;
    const char* said;  // nullptr: no line
  };
  const Case cases[] = {
      {NoKeyReason::SignInNotSeen, tov::Reason::Encrypted, "its sign-in was not captured"},
      {NoKeyReason::NotNtlmV2, tov::Reason::Encrypted, "it signed in neither with NTLMv2 nor with Kerberos"},
      {NoKeyReason::UserNotListed, tov::Reason::Encrypted, "its user is not in the NtHashes file"},
      {NoKeyReason::DomainAccount, tov::Reason::Encrypted, "it signed in with NTLM as a domain account"},
      {NoKeyReason::NoKeytab, tov::Reason::Encrypted, "it signed in with Kerberos and no Keytab file is set"},
      {NoKeyReason::TicketKeyNotInKeytab, tov::Reason::Encrypted, "its Kerberos ticket is for a principal or key version"},
      {NoKeyReason::TicketNotOpened, tov::Reason::Encrypted, "the key in the Keytab file did not open its Kerberos"},
      {NoKeyReason::ApRepNotSeen, tov::Reason::Encrypted, "the server's answer to its Kerberos sign-in"},
      {NoKeyReason::KerberosKeyFailed, tov::Reason::NotDecrypted, "the key its Kerberos sign-in gave did not decrypt"},
      {NoKeyReason::NotDecrypted, tov::Reason::NotDecrypted, "the key made from the NtHashes file did not decrypt it"},
      {NoKeyReason::Compressed, tov::Reason::Compressed, "it carries compressed messages"},
      {NoKeyReason::TooLarge, tov::Reason::EncryptedTooLarge, nullptr},
  };
  std::uint32_t session = 100;
  for (const Case& c : cases) {
    encrypted_why_ = c.why;
    const std::size_t before = logs_.Error().size();
    const auto counted = run_.NotActedOn[c.counted];
    EXPECT_EQ(Handle(Transform(++session)), FrameOutcome::Transform);
    EXPECT_EQ(Handle(Transform(session, true)), FrameOutcome::Transform);
    EXPECT_EQ(run_.NotActedOn[c.counted], counted + 2) << c.said;
    const std::string said = logs_.Error().substr(before);
    if (c.said == nullptr) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(std::string("is encrypted: its share connections and file accesses are not visible and are "
                                    "not logged: ") + c.said),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("turn SMB encryption off"), std::string::npos) << said;
  }
}

}  // namespace

}  // namespace tov
