// The run loop: messages decided in capture order after the capture thread
// queued them, and a stop that decides every queued message at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/agent_run.h"
#include "server/recorded_sessions.h"
#include "smb2/message.h"
#include "smb2/message_framer.h"
#include "support/fake_pcap.h"
#include "support/frame_builder.h"
#include "tracking_fixture.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::Conversation;
using tov::test::ReadFile;
namespace fs = std::filesystem;

constexpr std::uint64_t kSession = 77;
constexpr std::uint32_t kTree = 5;
constexpr int kCreates = 40;
constexpr std::uint8_t kFinAck = tov::test::FrameSpec::kTcpFin | tov::test::FrameSpec::kTcpAck;

class AgentRunTest : public tov::test::TrackingTest {
 protected:
  // The view makes its first listing at once; a test reads past it.
  static bool FirstListingDone(tov::SessionView& view) {
    return view.AwaitRefreshRequestedBy(tov::platform::SteadyNow() - std::chrono::hours(1),
                                        tov::platform::SteadyNow() + std::chrono::seconds(10));
  }
  void SetUp() override {
    TrackingTest::SetUp();
    tov::logs::SetTraceLevel(0);
    tov::StateRow row;
    row.Set("SessionId", std::to_string(kSession));
    row.Set("ClientComputerName", "127.0.0.1");
    row.Set("ClientUserName", user);
    source.rows.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }

  static Bytes Message(const tov::test::FrameSpec& spec) { return tov::test::Netbios(tov::test::Smb2Bytes(spec)); }

  // A connection, its share, and kCreates CREATE requests.
  void Script() {
    Conversation conv{{.src_ip = {127, 0, 0, 1}}};
    for (const Bytes& f : conv.Handshake()) pcap_.reads.push_back({1, f});
    pcap_.reads.push_back({1, conv.Client(Message({.command = tov::test::kTreeConnect, .session_id = kSession,
                                                   .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")}))});
    pcap_.reads.push_back({1, conv.Server(Message({.command = tov::test::kTreeConnect, .tree_id = kTree,
                                                   .session_id = kSession, .response = true,
                                                   .body = tov::test::TreeConnectResponseBody()}))});
    for (int i = 0; i < kCreates; ++i) {
      const std::string ascii = "docs\\f" + std::to_string(i) + ".txt";
      const std::u16string name(ascii.begin(), ascii.end());
      pcap_.reads.push_back({1, conv.Client(Message({.command = tov::test::kCreate, .tree_id = kTree,
                                                     .session_id = kSession,
                                                     .body = tov::test::CreateRequestBody(name)}))});
    }
  }

  void At(std::int64_t sec, const Bytes& frame) { pcap_.reads.push_back({1, frame, sec}); }

  // "name user" of each file-level record.
  std::vector<std::string> FileNamesAndUsers() {
    std::vector<std::string> users;
    for (const std::string& line : DataLines()) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
      if (fields.size() < 15 || fields[13].empty()) continue;
      users.push_back(fields[14].substr(fields[14].find_last_of("\\/") + 1) + " " + fields[10]);
    }
    return users;
  }

  // A client's connection: the handshake, its session signed in, and its
  // share connected as tree kTree.
  void Connect(Conversation& conv, std::uint64_t session, std::int64_t sec) {
    for (const Bytes& f : conv.Handshake()) At(sec, f);
    At(sec, conv.Server(Message({.command = tov::test::kSessionSetup, .session_id = session, .response = true})));
    At(sec, conv.Client(Message({.command = tov::test::kTreeConnect, .session_id = session,
                                 .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")})));
    At(sec, conv.Server(Message({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = session,
                                 .response = true, .body = tov::test::TreeConnectResponseBody()})));
  }
  void CreateOn(Conversation& conv, std::uint64_t session, const std::string& name, std::int64_t sec) {
    At(sec, conv.Client(Message({.command = tov::test::kCreate, .tree_id = kTree, .session_id = session,
                                 .body = tov::test::CreateRequestBody(std::u16string(name.begin(), name.end()))})));
  }

  // A data-log line as "kind client-port name": the record's kind, the
  // client's port and the last name of its path (empty for a share).
  static std::string KindPortName(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (fields.size() < 9) return line;
    const std::string& path = fields.back();
    return fields[1] + " " + fields[8] + " " + path.substr(path.find_last_of("\\/") + 1);
  }

  int Run(const RunLoop& loop) { return RunOn(pcap_, loop); }
  int RunOn(tov::test::FakePcap& pcap, const RunLoop& loop) {
    tov::StreamFollower follower({.servers = {tov::IpAddress::V4({10, 0, 0, 1})}}, tov::SmbStreamReaders());
    return RunAgentLoop(pcap, nullptr, follower, run, loop);
  }

  tov::test::FakePcap pcap_;
};

TEST_F(AgentRunTest, SavedCaptureIsDecidedWholeAndInOrder) {
  Script();
  // A queue far smaller than the capture: reading waits, nothing is dropped.
  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 4096, .stop_on_signals = false}), 0);
  const auto lines = DataLines();
  ASSERT_EQ(lines.size(), 2u + kCreates) << DataLog();
  for (int i = 0; i < kCreates; ++i) {
    EXPECT_TRUE(lines[2 + i].ends_with("docs/f" + std::to_string(i) + ".txt")) << lines[2 + i];
  }
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[Info]: frames read 45, SMB2 frames 44, messages decided 42, records written 42, "
                           "records lost 0, frames dropped by the kernel 0 and by the queue 0"),
            std::string::npos)
      << errors[0];
}

// What a watch is told only grows while the run goes, and its last counts
// are the summary line's: the metrics file cannot tell other numbers than
// the error log.
TEST_F(AgentRunTest, WatchesSeeGrowingCountsThatEndAsTheSummarySays) {
  Script();
  std::vector<RunCounters> seen;
  std::optional<RunCounters> last;
  RunLoop loop{.live = false, .decide_delay_ms = 0, .queue_bytes = 4096, .stop_on_signals = false};
  loop.watches.push_back({std::chrono::milliseconds(1), [&](const RunCounters& c, bool final) {
                            ASSERT_FALSE(last) << "told after its final counts";
                            if (final) last = c;
                            else seen.push_back(c);
                          }});
  ASSERT_EQ(Run(loop), 0);
  ASSERT_TRUE(last);
  seen.push_back(*last);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].frames_read, seen[i - 1].frames_read);
    EXPECT_GE(seen[i].messages_decided, seen[i - 1].messages_decided);
    EXPECT_GE(seen[i].records_written, seen[i - 1].records_written);
  }
  EXPECT_EQ(last->frames_read, 45u);
  EXPECT_EQ(last->messages_decided, 42u);
  EXPECT_EQ(last->queue_bytes, 0u) << "every message was decided";
  ASSERT_TRUE(last->last_record_time);
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "frames read %llu, SMB2 frames %llu, messages decided %llu, records written %llu, records lost %llu, "
                "frames dropped by the kernel %llu and by the queue %llu",
                static_cast<unsigned long long>(last->frames_read), static_cast<unsigned long long>(last->smb2_frames),
                static_cast<unsigned long long>(last->messages_decided),
                static_cast<unsigned long long>(last->records_written),
                static_cast<unsigned long long>(last->records_lost),
                static_cast<unsigned long long>(last->kernel_dropped),
                static_cast<unsigned long long>(last->queue_dropped));
  EXPECT_NE(errors[0].find(summary), std::string::npos) << errors[0] << "\n" << summary;
}

// A CREATE is paired with the final response of its connection and
// MessageId within the decision delay, in capture time: a replay pairs as a
// live run does. A refused request is written to the data log unless it
// is to be skipped; the JSON log always has it, with what was answered.
TEST_F(AgentRunTest, CreatesArePairedWithTheirAnswerWithinTheDelay) {
  constexpr std::uint32_t kAsync = 0x00000002u;
  Conversation conv{{.src_ip = {127, 0, 0, 1}}};
  constexpr std::int64_t t0 = 1700000000;
  const auto at = [&](std::int64_t sec, const Bytes& frame) { pcap_.reads.push_back({1, frame, sec}); };
  const auto smb = [](tov::test::FrameSpec spec, std::uint64_t message_id, std::uint32_t status) {
    Bytes bytes = tov::test::Smb2Bytes(spec);
    tov::test::PutLe32(bytes, 8, status);
    tov::test::PutLe32(bytes, 24, static_cast<std::uint32_t>(message_id));
    return tov::test::Netbios(bytes);
  };
  const auto create = [&](std::uint64_t id, const std::u16string& name) {
    return conv.Client(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                            .body = tov::test::CreateRequestBody(name)}, id, 0));
  };
  const auto answer = [&](std::uint64_t id, std::uint32_t status, std::uint32_t flags = 0) {
    Bytes body(89, 0);
    tov::test::PutLe16(body, 0, 89);
    tov::test::PutLe32(body, 4, 2);  // created
    return conv.Server(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession, .response = true,
                            .body = body, .smb2_flags = flags}, id, status));
  };
  for (const Bytes& f : conv.Handshake()) at(t0, f);
  at(t0, conv.Client(Message({.command = tov::test::kTreeConnect, .session_id = kSession,
                              .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")})));
  at(t0, conv.Server(Message({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kSession,
                              .response = true, .body = tov::test::TreeConnectResponseBody()})));
  at(t0, create(10, u"made.txt"));
  at(t0, create(11, u"denied.txt"));
  at(t0, create(12, u"pending.txt"));
  at(t0, create(13, u"late.txt"));
  at(t0, answer(10, 0));
  at(t0, answer(11, 0xC0000022));
  at(t0, answer(12, 0x103, kAsync));
  at(t0 + 1, answer(12, 0, kAsync));
  at(t0 + 3, answer(13, 0));
  const std::string json_log = (dir / "records.json").string();
  std::snprintf(logs::JsonLogPath, sizeof logs::JsonLogPath, "%s", json_log.c_str());
  logs::SkipRefusedRequests = true;
  const int status = Run({.live = false, .decide_delay_ms = 0, .answer_window_ms = 2000, .queue_bytes = 4096,
                          .stop_on_signals = false});
  logs::SkipRefusedRequests = false;
  logs::JsonLogPath[0] = '\0';
  ASSERT_EQ(status, 0);
  std::vector<std::string> answers;
  std::ifstream json(json_log);
  for (std::string line; std::getline(json, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["file"].is_null()) continue;
    answers.push_back(j["file"].get<std::string>() + " " + j["status"].dump() + " " + j["create_action"].dump());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"made.txt \"STATUS_SUCCESS\" \"created\"",
                                               "denied.txt \"STATUS_ACCESS_DENIED\" null",
                                               "pending.txt \"STATUS_SUCCESS\" \"created\"",
                                               "late.txt null null"}));
  const std::string data = DataLog();
  EXPECT_EQ(data.find("denied.txt"), std::string::npos) << data;
  EXPECT_NE(data.find("late.txt"), std::string::npos) << data;
}

// A session the wire saw signed in but no source names is written with no
// user; a listed session's request on a connection where the server says
// it has no such session is no access of that session's user.
TEST_F(AgentRunTest, UnnamedSessionHasNoUserAndASessionRefusedOnItsConnectionNoRecord) {
  constexpr std::uint64_t kUnlisted = 88;
  Conversation own{{.src_ip = {127, 0, 0, 1}, .src_port = 50000}};
  Conversation other{{.src_ip = {127, 0, 0, 1}, .src_port = 50001}};
  const auto smb = [](tov::test::FrameSpec spec, std::uint64_t message_id, std::uint32_t status) {
    Bytes bytes = tov::test::Smb2Bytes(spec);
    tov::test::PutLe32(bytes, 8, status);
    tov::test::PutLe32(bytes, 24, static_cast<std::uint32_t>(message_id));
    return tov::test::Netbios(bytes);
  };
  const auto read = [&](const Bytes& frame) { pcap_.reads.push_back({1, frame}); };
  for (const Bytes& f : own.Handshake()) read(f);
  for (const Bytes& f : other.Handshake()) read(f);
  read(own.Server(smb({.command = 1, .session_id = kUnlisted, .response = true}, 1, 0)));
  read(own.Client(smb({.command = tov::test::kTreeConnect, .session_id = kUnlisted,
                       .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")}, 2, 0)));
  read(own.Server(smb({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kUnlisted,
                       .response = true, .body = tov::test::TreeConnectResponseBody()}, 2, 0)));
  read(own.Client(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kUnlisted,
                       .body = tov::test::CreateRequestBody(u"mine.txt")}, 3, 0)));
  read(other.Client(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                         .body = tov::test::CreateRequestBody(u"theirs.txt")}, 3, 0)));
  read(other.Server(smb({.command = tov::test::kCreate, .session_id = kSession, .response = true,
                         .body = Bytes(9, 0)}, 3, 0xC0000203)));
  const std::string json_log = (dir / "records.json").string();
  std::snprintf(logs::JsonLogPath, sizeof logs::JsonLogPath, "%s", json_log.c_str());
  const int status = Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false});
  logs::JsonLogPath[0] = '\0';
  ASSERT_EQ(status, 0);
  std::vector<std::string> records;
  std::ifstream json(json_log);
  for (std::string line; std::getline(json, line);) {
    const auto j = nlohmann::json::parse(line);
    records.push_back(j["record"].get<std::string>() + " " + j["file"].dump() + " " + j["user"].dump());
  }
  EXPECT_EQ(records, (std::vector<std::string>{"Connect null null", "Access null null", "Access \"mine.txt\" null"}));
  const auto errors = ErrorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("requests of a session not valid on their connection 1"), std::string::npos)
      << errors.back();
  EXPECT_NE(errors.back().find("; requests of sessions without a known user 3"), std::string::npos) << errors.back();
}

// One session signed in again and again, decided from the wire alone (a
// replay without a state file): each successful sign-in names the user of
// what follows it; an anonymous one, or one the server answered as its
// guest, is the guest account; a refused one and a Kerberos one (no user on
// the wire) change nothing.
TEST_F(AgentRunTest, EachSuccessfulSignInNamesTheSessionsLaterRequests) {
  constexpr std::uint64_t kSigned = 99;
  constexpr std::uint32_t kLogonFailure = 0xC000006D;
  tov::RecordedSessions sessions(std::make_unique<tov::RowTableSource>(),
                                 {.local_domains = {"TOVBED"}, .guest_account = "smbguest"});
  run.Source = &sessions;
  Conversation conv{{.src_ip = {127, 0, 0, 1}}};
  std::uint32_t message_id = 0;
  const auto read = [&](const Bytes& frame) { pcap_.reads.push_back({1, frame}); };
  const auto smb = [&](tov::test::FrameSpec spec, std::uint32_t status) {
    Bytes bytes = tov::test::Smb2Bytes(spec);
    tov::test::PutLe32(bytes, 8, status);
    tov::test::PutLe32(bytes, 24, spec.response ? message_id : ++message_id);
    return tov::test::Netbios(bytes);
  };
  const auto sign_in = [&](const Bytes& token, std::uint32_t status, std::uint16_t flags) {
    read(conv.Client(smb({.command = tov::test::kSessionSetup, .session_id = kSigned,
                          .body = tov::test::SessionSetupRequestBody(token)}, 0)));
    read(conv.Server(smb({.command = tov::test::kSessionSetup, .session_id = kSigned, .response = true,
                          .body = tov::test::SessionSetupResponseBody(flags)}, status)));
  };
  const auto create = [&](const std::u16string& name) {
    read(conv.Client(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSigned,
                          .body = tov::test::CreateRequestBody(name)}, 0)));
  };
  for (const Bytes& f : conv.Handshake()) read(f);
  sign_in(tov::test::NtlmAuthenticate(u"TOVBED", u"tovuser1"), 0, 0);
  read(conv.Client(smb({.command = tov::test::kTreeConnect, .session_id = kSigned,
                        .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")}, 0)));
  read(conv.Server(smb({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kSigned,
                        .response = true, .body = tov::test::TreeConnectResponseBody()}, 0)));
  create(u"first.txt");
  sign_in(tov::test::NtlmAuthenticate(u"TOVBED", u"intruder"), kLogonFailure, 0);
  create(u"refused.txt");
  sign_in(tov::test::NtlmAuthenticate(u"", u""), 0, 0);
  create(u"anonymous.txt");
  sign_in(tov::test::NtlmAuthenticate(u"TOVBED", u"tovuser2"), 0, 0);
  create(u"second.txt");
  sign_in(tov::test::NtlmAuthenticate(u"TOVBED", u"unknown"), 0, tov::smb2::kSessionFlagIsGuest);
  create(u"guest.txt");
  sign_in(Bytes{0x60, 0x03, 0x06, 0x01, 0x00}, 0, 0);  // Kerberos: no NTLMSSP
  create(u"kerberos.txt");

  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false,
                 .wire = &sessions}),
            0);
  const auto users = FileNamesAndUsers();
  EXPECT_EQ(users, (std::vector<std::string>{"first.txt tovuser1", "refused.txt tovuser1",
                                             "anonymous.txt smbguest", "second.txt tovuser2",
                                             "guest.txt smbguest", "kerberos.txt smbguest"}))
      << DataLog();
}

// Sign-ins of two clients interleaved on the wire, decided from the wire
// alone: one names the same session id as the other (as copies of one
// recorded session do), the other a sign-in done in one exchange, whose
// request names session 0 and whose response the session it opened. Each
// client's requests are its own user's.
TEST_F(AgentRunTest, InterleavedSignInsEachNameTheirOwnConnectionsSession) {
  constexpr std::uint64_t kSession = 77;
  tov::RecordedSessions sessions(std::make_unique<tov::RowTableSource>(), {.local_domains = {"TOVBED"}});
  run.Source = &sessions;
  struct Client {
    Conversation conv;
    std::uint64_t request_session;
    std::u16string user;
  };
  Client clients[] = {{Conversation{{.src_ip = {127, 0, 0, 2}}}, kSession, u"tovuser1"},
                      {Conversation{{.src_ip = {127, 0, 0, 3}}}, 0, u"tovuser2"}};
  const auto read = [&](const Bytes& frame) { pcap_.reads.push_back({1, frame}); };
  const auto smb = [](tov::test::FrameSpec spec, std::uint32_t message_id) {
    Bytes bytes = tov::test::Smb2Bytes(spec);
    tov::test::PutLe32(bytes, 24, message_id);
    return tov::test::Netbios(bytes);
  };
  for (Client& c : clients) {
    for (const Bytes& f : c.conv.Handshake()) read(f);
  }
  for (Client& c : clients) {
    read(c.conv.Client(smb({.command = tov::test::kSessionSetup, .session_id = c.request_session,
                            .body = tov::test::SessionSetupRequestBody(tov::test::NtlmAuthenticate(u"TOVBED", c.user))},
                           1)));
  }
  for (Client& c : clients) {
    read(c.conv.Server(smb({.command = tov::test::kSessionSetup, .session_id = kSession, .response = true,
                            .body = tov::test::SessionSetupResponseBody(0)},
                           1)));
  }
  for (Client& c : clients) {
    read(c.conv.Client(smb({.command = tov::test::kTreeConnect, .session_id = kSession,
                            .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")},
                           2)));
    read(c.conv.Server(smb({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kSession,
                            .response = true, .body = tov::test::TreeConnectResponseBody()},
                           2)));
    read(c.conv.Client(smb({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                            .body = tov::test::CreateRequestBody(c.user + u".txt")},
                           3)));
  }
  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false,
                 .wire = &sessions}),
            0);
  auto users = FileNamesAndUsers();
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"tovuser1.txt tovuser1", "tovuser2.txt tovuser2"})) << DataLog();
}

// Clients that go away without TREE_DISCONNECT or LOGOFF: the end of each
// connection frees its entry, so 5,000 of them one after another never fill
// a table of the default 4,096 entries, and no entry is taken over.
TEST_F(AgentRunTest, ConnectionsGoneWithoutLogoffFreeTheirEntries) {
  constexpr int kConnections = 5000;
  constexpr std::int32_t kDefaultAccessDataCnt = 4096;
  ASSERT_TRUE(AllocateRunState(run, source, 4, kDefaultAccessDataCnt, 16));
  for (int i = 0; i < kConnections; ++i) {
    Conversation conv{{.src_ip = {127, 0, 0, 1}, .src_port = static_cast<std::uint16_t>(10000 + i)}};
    const std::uint64_t session = 1000 + static_cast<std::uint64_t>(i);
    Connect(conv, session, tov::test::kT0);
    CreateOn(conv, session, "f" + std::to_string(i) + ".txt", tov::test::kT0);
    At(tov::test::kT0, conv.Client({}, kFinAck));
  }
  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false}), 0);
  std::size_t connects = 0;
  std::set<std::string> files;
  for (const std::string& line : DataLines()) {
    const std::string record = KindPortName(line);
    if (record.starts_with("Connect ")) ++connects;
    if (record.ends_with(".txt")) files.insert(record.substr(record.rfind(' ') + 1));
  }
  EXPECT_EQ(connects, std::size_t{kConnections});
  EXPECT_EQ(files.size(), std::size_t{kConnections});
  EXPECT_EQ(run.ConnectionsClosed, std::uint64_t{kConnections});
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].find("taken over"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[0].find("full access table"), std::string::npos) << errors[0];
}

// Clients mostly end a session by closing its connection, without a LOGOFF
// (smbclient always does). What the capture side kept of the session, its
// sign-in and its tree connected on the wire, goes with the connection: a
// request naming that session on another connection is asked about again.
// Kept, they grew by an entry per session (about 0.6 MiB an hour of short
// smbclient sessions on the test bed, bench/soak.sh).
TEST_F(AgentRunTest, ASessionEndedWithItsConnectionIsForgottenOnTheCaptureSide) {
  tov::SessionView view(source, {60000, 1000});
  ASSERT_TRUE(FirstListingDone(view));
  constexpr std::uint64_t kGone = 500;
  Conversation first{{.src_ip = {127, 0, 0, 1}, .src_port = 50001}};
  Connect(first, kGone, tov::test::kT0);
  At(tov::test::kT0, first.Client({}, kFinAck));
  Conversation second{{.src_ip = {127, 0, 0, 1}, .src_port = 50002}};
  for (const Bytes& f : second.Handshake()) At(tov::test::kT0 + 1, f);
  CreateOn(second, kGone, "late.txt", tov::test::kT0 + 1);
  run.Source = &view;
  const std::uint64_t before = view.RefreshesRequested();
  const RunLoop loop{.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false,
                         .view = &view};
  ASSERT_EQ(Run(loop), 0);
  EXPECT_EQ(view.RefreshesRequested() - before, 2u)
      << "one for the sign-in, one for the request of the session forgotten with its connection";
}

// Three live connections and a table of 2 entries: a new tree takes over the
// entry of the connection idle longest, which any of its messages makes
// recent, not only those that use the entry. Every request still has its
// record, and the error log says what was given up, once a minute.
TEST_F(AgentRunTest, AFullTableTakesOverTheEntryOfTheConnectionIdleLongest) {
  ASSERT_TRUE(AllocateRunState(run, source, 4, 2, 16));
  // The client's open file that finds the share of a tree taken over.
  source.AddOpenFile(share.string() + "/docs/opened.txt", "docs/opened.txt", "127.0.0.1");
  for (const char* name : {"b1.txt", "a2.txt"}) MakeFile(name, tov::test::kT0, tov::test::kT0);
  constexpr std::int64_t t0 = tov::test::kT0;
  Conversation a{{.src_ip = {127, 0, 0, 1}, .src_port = 50001}};
  Conversation b{{.src_ip = {127, 0, 0, 1}, .src_port = 50002}};
  Conversation c{{.src_ip = {127, 0, 0, 1}, .src_port = 50003}};
  Connect(a, 1, t0);
  Connect(b, 2, t0 + 1);
  At(t0 + 2, a.Client(Message({.command = tov::test::kEcho, .session_id = 1})));
  Connect(c, 3, t0 + 3);              // b has been idle longest
  CreateOn(a, 1, "a1.txt", t0 + 4);
  CreateOn(c, 3, "c1.txt", t0 + 5);
  CreateOn(b, 2, "b1.txt", t0 + 6);   // b's tree is gone: a's entry goes
  CreateOn(a, 1, "a2.txt", t0 + 70);  // and a's takes c's, a minute later
  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false}), 0);

  std::vector<std::string> records;
  for (const std::string& line : DataLines()) records.push_back(KindPortName(line));
  EXPECT_EQ(records, (std::vector<std::string>{"Connect 50001 ", "Access 50001 ", "Connect 50002 ", "Access 50002 ",
                                               "Connect 50003 ", "Access 50003 ", "Access 50001 a1.txt",
                                               "Access 50003 c1.txt", "Access 50002 b1.txt", "Access 50001 a2.txt"}));
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].ends_with("[Warn]: TOV_AccessInfo_ST full: the entry of client 127.0.0.1 port 50002 "
                                  "(share \\\\10.0.0.1\\share\\, idle 2 s) is taken over for client 127.0.0.1 "
                                  "port 50003; entries taken over since the last such line 1"))
      << errors[0];
  EXPECT_TRUE(errors[1].ends_with("[Warn]: TOV_AccessInfo_ST full: the entry of client 127.0.0.1 port 50003 "
                                  "(share \\\\10.0.0.1\\share\\, idle 65 s) is taken over for client 127.0.0.1 "
                                  "port 50001; entries taken over since the last such line 2"))
      << errors[1];
  EXPECT_TRUE(errors[2].ends_with("; access-table entries taken over 3")) << errors[2];
}

// A session the server stops listing frees its entries once the capture
// passes its end, as its LOGOFF would: a connection that never says so does
// not hold its share for good. Messages captured before the end still find
// them.
TEST_F(AgentRunTest, SessionsTheServerStopsListingFreeTheirEntriesInCaptureOrder) {
  constexpr std::int64_t kSec = 1000000;
  constexpr std::int64_t t0 = 1700000000;
  std::atomic<std::int64_t> wall{t0 * kSec};
  tov::SessionView view(source, {60000, 1000}, [&] { return wall.load(); });
  ASSERT_TRUE(FirstListingDone(view));
  source.rows = {};  // from t0 + 10 s on, the server lists no session
  wall = (t0 + 10) * kSec;
  ASSERT_TRUE(view.AwaitRefreshRequestedBy(view.RequestRefresh(), tov::platform::SteadyNow() + std::chrono::seconds(10)));

  Conversation conv{{.src_ip = {127, 0, 0, 1}}};
  const auto at = [&](std::int64_t sec, const Bytes& frame) { pcap_.reads.push_back({1, frame, sec}); };
  for (const Bytes& f : conv.Handshake()) at(t0 + 1, f);
  at(t0 + 1, conv.Client(Message({.command = tov::test::kTreeConnect, .session_id = kSession,
                                  .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")})));
  at(t0 + 1, conv.Server(Message({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kSession,
                                  .response = true, .body = tov::test::TreeConnectResponseBody()})));
  at(t0 + 5, conv.Client(Message({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                                  .body = tov::test::CreateRequestBody(u"before.txt")})));
  at(t0 + 11, conv.Client(Message({.command = 0x000D, .session_id = kSession})));  // ECHO, past the end
  run.Source = &view;  // sessions as the view's timeline has them
  const RunLoop loop{.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false,
                         .view = &view};
  ASSERT_EQ(Run(loop), 0);
  const auto lines = DataLines();
  ASSERT_EQ(lines.size(), 3u) << DataLog();
  EXPECT_TRUE(lines[2].ends_with("before.txt")) << lines[2];
  int in_use = 0;
  for (std::int32_t i = 0; i < run.AccessEntries.size(); ++i) in_use += run.AccessEntries[i].State == kEntryInUse;
  EXPECT_EQ(in_use, 0) << "the ended session's share connection is freed";
}

// A tree connected after the view's last listing, whose connect the capture
// missed: live, the first file request on it asks for a new listing and
// waits for it, and is recorded on the share that listing names. Without
// the wait it would be decided with the old listing: no record.
TEST_F(AgentRunTest, AFileRequestOnATreeNewToTheListingWaitsForTheNextOne) {
  constexpr std::int64_t kSec = 1000000;
  constexpr std::int64_t t0 = 1700000000;
  std::atomic<std::int64_t> wall{t0 * kSec};
  tov::SessionView view(source, {60000, 1000}, [&] { return wall.load(); });
  ASSERT_TRUE(FirstListingDone(view));
  tov::StateRow tree;
  tree.Set("tcon_id", "9");
  tree.Set("session_id", std::to_string(kSession));
  tree.Set("service", "share");
  source.rows.Add(tov::StateQuery::TreeConnects, {tree, std::nullopt, std::nullopt});
  wall = (t0 + 10) * kSec;
  const std::uint64_t queries = view.QueriesMade();
  const int file_listings = source.open_file_queries;

  Conversation conv{{.src_ip = {127, 0, 0, 1}}};
  for (const Bytes& f : conv.Handshake()) At(t0 + 5, f);
  for (const char16_t* name : {u"gone.txt", u"gone2.txt"}) {
    At(t0 + 5, conv.Client(Message({.command = tov::test::kCreate, .tree_id = 9, .session_id = kSession,
                                    .body = tov::test::CreateRequestBody(name)})));
  }
  run.Source = &view;
  pcap_.live_until_break = true;
  std::thread stopper([&] {
    // A bound for a broken build only.
    for (int i = 0; i < 10000 && DataLines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pcap_.breakloop(nullptr);
  });
  const RunLoop loop{.live = true, .decide_delay_ms = 100, .queue_bytes = 1 << 20, .stop_on_signals = false,
                         .view = &view};
  ASSERT_EQ(Run(loop), 0);
  stopper.join();
  const auto lines = DataLines();
  ASSERT_EQ(lines.size(), 2u) << DataLog();
  EXPECT_TRUE(lines[0].ends_with(",9,10.0.0.1,445,127.0.0.1,50000,localhost,alice,0,0,Delete,\\\\10.0.0.1\\share\\gone.txt"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("gone2.txt")) << lines[1];
  const auto refreshes = view.QueriesMade() - queries - static_cast<std::uint64_t>(source.open_file_queries - file_listings);
  EXPECT_EQ(refreshes, 1u) << "one listing asked for the tree, not one per request";
}

// SIGTERM while every message still waits for an hour-long delay: the
// capture ends, and each queued message is decided before the run returns.
TEST_F(AgentRunTest, StopSignalDecidesEveryQueuedMessageAtOnce) {
  Script();
  pcap_.live_until_break = true;
  std::thread stopper([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (pcap_.reads_done < static_cast<int>(pcap_.reads.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Past the last frame's queueing, with the decisions an hour away.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DataLines().size(), 0u) << "nothing is decided before its delay";
    ::kill(::getpid(), SIGTERM);
  });
  const int status = Run({.live = true, .decide_delay_ms = 3600 * 1000, .queue_bytes = 1 << 20});
  stopper.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(pcap_.broken);
  EXPECT_EQ(DataLines().size(), 2u + kCreates) << DataLog();
}

// A live run writes its debug lines at the end of each batch, not only when
// it stops: the file holds what a saved capture gives while the capture is
// still open, and the stop adds nothing twice.
TEST_F(AgentRunTest, ALiveRunWritesItsDebugLinesAtEachBatchEnd) {
  tov::logs::SetTraceLevel(2);
  Script();
  ASSERT_EQ(Run({.live = false, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false}), 0);
  const fs::path debug_log = dir / "dbg.log";
  const std::string saved = ReadFile(debug_log);
  ASSERT_NE(saved, "");
  fs::remove(debug_log);
  ResetRunState(run);

  tov::test::FakePcap live;
  live.reads = pcap_.reads;
  live.live_until_break = true;
  bool written_while_open = false;
  std::thread stopper([&] {
    // A bound for a broken build only: a batch ends as soon as nothing more is due.
    for (int i = 0; i < 30000 && !written_while_open; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      written_while_open = ReadFile(debug_log) == saved;
    }
    live.breakloop(nullptr);
  });
  EXPECT_EQ(RunOn(live, {.live = true, .decide_delay_ms = 0, .queue_bytes = 1 << 20, .stop_on_signals = false}), 0);
  stopper.join();
  EXPECT_TRUE(written_while_open);
  EXPECT_EQ(ReadFile(debug_log), saved);
}

}  // namespace

}  // namespace tov
