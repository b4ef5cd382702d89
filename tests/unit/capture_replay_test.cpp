// tovreplay as other tools call it: a copy beside its own settings file, run
// in its own folder, over captures written with the frame builder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "support/console_capture.h"
#include "support/frame_builder.h"
#include "unit/server_fake_tools.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::FrameSpec;
using tov::test::FromServer;

// Each test gets a fresh TempDir holding a copy of the program, its settings, a state file and two
// captures, so runs never see each other's logs.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is copied into the folder so that it runs beside the TOVagent.ini written next.
    std::filesystem::copy_file(TOV_REPLAY_BIN, dir_.File("tovreplay"));
    tov::test::WriteFile(dir_.File("TOVagent.ini"),
                       "[Option]\r\nDBGmode=4\r\nSessionSetupCnt=64\r\nAccessDataCnt=64\r\nSmbOpenFileCnt=64\r\n");
    // One session, 7, from 10.0.0.2. The captures below use that session id and client address.
    tov::test::WriteFile(dir_.File("state.json"),
                       R"({"sessions": [{"SessionId": 7, "ClientComputerName": "10.0.0.2", "ClientUserName": "alice"}],)"
                       R"( "open_files": []})");
    // A tree connect in session 7 and the server's answer giving tree id 5; the handshake frames
    // come first.
    const FrameSpec tree_connect{.command = 3, .session_id = 7, .body = tov::test::TreeConnectRequestBody(u"\\\\srv\\share")};
    const FrameSpec connected{.command = 3, .tree_id = 5, .session_id = 7, .body = tov::test::TreeConnectResponseBody()};
    tov::test::Conversation conv;
    std::vector<Bytes> conversation = conv.Handshake();
    conversation.push_back(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(tree_connect))));
    conversation.push_back(conv.Server(tov::test::Netbios(tov::test::Smb2Bytes(FromServer(connected)))));
    std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
    // Every frame gets the same capture time, so the TIME line in the debug log is fixed.
    for (const Bytes& frame : conversation) frames.emplace_back(tov::test::CaptureHeader(frame, 1700000000, 500), frame);
    tov::test::WritePcap(dir_.File("smb.pcap"), frames);
    // A capture with no frames and an 802.11 link type, used only to check that an unread link
    // type fails at start.
    tov::test::WritePcap(dir_.File("radio.pcap"), {}, DLT_IEEE802_11);
  }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  // The exit status goes to a file. The shell's own result is then the trailing echo's, so a
  // nonzero return means the shell itself failed.
  Run Replay(const std::string& args) {
    const std::string command =
        "cd '" + dir_.str() + "' && { ./tovreplay " + args + " >stdout 2>stderr; echo $? >status; }";
    // -1000 stands apart from any exit status the program can give.
    if (std::system(command.c_str()) != 0) return {-1000, "", "the shell failed"};
    return {std::stoi(tov::test::ReadFile(dir_.File("status"))), tov::test::ReadFile(dir_.File("stdout")),
            tov::test::ReadFile(dir_.File("stderr"))};
  }

  tov::test::TempDir dir_;
};

TEST_F(ReplayTest, HelpPrintsTheUsage) {
  const Run r = Replay("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: tovreplay [--state STATEFILE | --ask-server] [--nt-hashes FILE] [--keytab FILE] "
                                "CAPTURE\n")) << r.out;
}

struct StartFailure {
  const char* name;
  const char* args;
  const char* message;
};

// The fixture and its setup are shared with the parameter, so every start failure runs against the
// same folder.
class ReplayStartFailureTest : public ReplayTest, public ::testing::WithParamInterface<StartFailure> {};

// One line on standard error and in the error log, exit status 1, no frame.
TEST_P(ReplayStartFailureTest, OneMessageAndStatusOne) {
  const StartFailure& c = GetParam();
  const Run r = Replay(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tovreplay: ")) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // Exactly one newline: the failure is one line and nothing else is written to standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string error_log = tov::test::ReadFile(dir_.File("TOVagentERR.log"));
  // `substr(11, size - 12)` drops the 11 characters of "tovreplay: " and the final newline, so the
  // error log must hold the same message after its "[Err]: " prefix and end in CRLF.
  EXPECT_NE(error_log.find("[Err]: tovreplay: " + r.err.substr(11, r.err.size() - 12) + "\r\n"), std::string::npos)
      << error_log;
  // Even with DBGmode=4 in the settings, a failed start creates no debug log.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("TOVagentDBG.log")));
}

// Start failures: argument counts, captures that cannot be read or have an unread link type, and
// server addresses that the address check rejects.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayStartFailureTest,
    ::testing::Values(StartFailure{"NoArguments", "", "usage: tovreplay"},
                      StartFailure{"ExtraArgument", "smb.pcap 10.0.0.1 --more", "usage: tovreplay"},
                      StartFailure{"SecondAddressBad", "smb.pcap 10.0.0.1 more", "not an IPv4 or IPv6 address: more"},
                      StartFailure{"MissingCapture", "missing.pcap 10.0.0.1", "cannot read the capture missing.pcap"},
                      StartFailure{"CaptureIsNoCapture", "TOVagent.ini 10.0.0.1", "cannot read the capture"},
                      StartFailure{"UnknownLinkType", "radio.pcap 10.0.0.1",
                                   "the capture radio.pcap has link type 105 (IEEE802_11, 802.11), not one this "
                                   "program reads"},
                      StartFailure{"ThreeParts", "smb.pcap 10.0.0", "not an IPv4 or IPv6 address"},
                      StartFailure{"PartAbove255", "smb.pcap 10.0.0.256", "not an IPv4 or IPv6 address"},
                      StartFailure{"LeadingZero", "smb.pcap 10.0.0.01", "not an IPv4 or IPv6 address"},
                      StartFailure{"Ipv6TwoGaps", "smb.pcap 1::2::3", "not an IPv4 or IPv6 address"},
                      StartFailure{"Ipv6ScopeNotLinkLocal", "smb.pcap fd00::1%2", "not an IPv4 or IPv6 address"},
                      StartFailure{"HostName", "smb.pcap localhost", "not an IPv4 or IPv6 address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplayTest, UnreadableStateFileIsAStartFailure) {
  // A JSON file cut off inside its first array, beside a state file that does not exist at all.
  tov::test::WriteFile(dir_.File("broken.json"), "{\"sessions\": [");
  for (const char* state : {"missing.json", "broken.json"}) {
    const Run r = Replay(std::string("--state ") + state + " smb.pcap 10.0.0.1");
    EXPECT_EQ(r.status, 1) << state;
    EXPECT_TRUE(r.err.starts_with("tovreplay: ")) << r.err;
    EXPECT_NE(r.err.find(state), std::string::npos) << r.err;
  }
}

// A keytab is a secret file: one line names it and why it is not used,
// and nothing of it.
TEST_F(ReplayTest, KeytabThatCannotBeUsedIsAStartFailure) {
  // A real keytab made readable by others (0644), so only its permissions can refuse it.
  std::filesystem::copy_file(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/kerberos_sessions.keytab",
                             dir_.File("open.keytab"));
  ::chmod(dir_.File("open.keytab").c_str(), 0644);
  // Private (0600) but not a keytab, so only its content can refuse it.
  tov::test::WriteFile(dir_.File("text.keytab"), "not a keytab\n");
  ::chmod(dir_.File("text.keytab").c_str(), 0600);
  // Each case's message must begin the single error line. "." is the test's folder, a directory
  // and not a regular file.
  const std::pair<const char*, const char*> cases[] = {
      {"missing.keytab", "Keytab file missing.keytab cannot be read"},
      {"open.keytab", "Keytab file open.keytab may be read by others than its owner: not read (chmod 600 it)"},
      {"text.keytab", "Keytab file text.keytab cannot be read as a keytab"},
      {".", "Keytab file . is not a regular file"},
  };
  for (const auto& [keytab, said] : cases) {
    const Run r = Replay(std::string("--keytab ") + keytab + " smb.pcap 10.0.0.1");
    EXPECT_EQ(r.status, 1) << keytab;
    EXPECT_TRUE(r.err.starts_with(std::string("tovreplay: cannot start: ") + said)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Every frame of the capture goes through the capture loop; the settings
// beside the copy set the trace level, so the debug log shows each header.
TEST_F(ReplayTest, ReplaysEveryFrameToTheEnd) {
  // With state.json the capture's session 7 is known, and DBGmode=4 in SetUp's settings makes each
  // header appear in the debug log.
  const Run r = Replay("--state state.json smb.pcap 10.0.0.1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The time stamps are the wall clock of the run: compare without them.
  static const std::regex stamp(R"(\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\])");
  // The bracketed wall-clock stamps are removed before searching, so the expected text is fixed.
  const std::string debug = std::regex_replace(tov::test::ReadFile(dir_.File("TOVagentDBG.log")), stamp, "");
  EXPECT_NE(debug.find("==== SMB Packet Recv ====\r\nTIME  : 20231114 22:13:20,000500\r\nLEN   : 152\r\n"
                       "<< SMB2_HEADER_REQUEST\r\nSMB2 CMD:0x03\r\n"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("==== SMB Packet Send ====\r\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find(">> SMB2_HEADER_RESPONSE\r\nSMB2 CMD : 0x03\r\nSMB CMD:SMB2_TREE_CONNECT\r\n"),
            std::string::npos)
      << debug;
}

// A dual-stack server: its clients of either family are followed when the
// replay is given the server's address of that family, and recorded with
// their canonical addresses.
TEST_F(ReplayTest, ClientsOfTheServersAddressesOfEitherFamily) {
  // No debug trace here; records also go to a JSON log named TOVagent.json.
  tov::test::WriteFile(dir_.File("TOVagent.ini"), "[Option]\r\nDBGmode=0\r\n[Output]\r\nJsonLog=TOVagent.json\r\n");
  // Session 7 is the IPv4 client and session 8 the IPv6 one, matching the frames built below.
  tov::test::WriteFile(dir_.File("dual.json"),
                     R"({"sessions": [{"SessionId": 7, "ClientComputerName": "10.0.0.2", "ClientUserName": "alice"},)"
                     R"( {"SessionId": 8, "ClientComputerName": "fd00:231:7::2", "ClientUserName": "bob"}],)"
                     R"( "open_files": []})");
  std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
  // The default spec is the IPv4 conversation; the second is the same conversation between IPv6
  // addresses.
  for (const FrameSpec& client : {FrameSpec{}, FrameSpec{.src_ip = "fd00:231:7::2", .dst_ip = "fd00:231:7::1"}}) {
    // Each client's requests carry the session the state file gives its address.
    const std::uint64_t session = client.src_ip.address.v6() ? 8 : 7;
    FrameSpec tree_connect = client;
    tree_connect.command = 3;
    tree_connect.session_id = session;
    tree_connect.body = tov::test::TreeConnectRequestBody(u"\\\\srv\\share");
    FrameSpec connected = tree_connect;
    connected.tree_id = 5;
    connected.body = tov::test::TreeConnectResponseBody();
    tov::test::Conversation conv(client);
    std::vector<Bytes> conversation = conv.Handshake();
    conversation.push_back(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(tree_connect))));
    conversation.push_back(conv.Server(tov::test::Netbios(tov::test::Smb2Bytes(FromServer(connected)))));
    for (const Bytes& frame : conversation) frames.emplace_back(tov::test::CaptureHeader(frame, 1700000000, 500), frame);
  }
  // Both conversations go into one capture, so only the server addresses given decide which are
  // followed.
  tov::test::WritePcap(dir_.File("dual.pcap"), frames);

  struct Case {
    const char* servers;
    bool v4, v6;
  };
  // The second case spells the IPv6 server address in upper case with a zero group. The log must
  // still show the canonical fd00:231:7::1, so addresses are compared after parsing.
  for (const Case& c : {Case{"10.0.0.1", true, false}, Case{"FD00:231:7:0::1", false, true},
                        Case{"fd00:231:7::1 10.0.0.1", true, true}}) {
    // The logs are removed before each run, so a record from an earlier case cannot satisfy this
    // one.
    std::filesystem::remove(dir_.File("TOVagent.log"));
    std::filesystem::remove(dir_.File("TOVagent.json"));
    const Run r = Replay(std::string("--state dual.json dual.pcap ") + c.servers);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = tov::test::ReadFile(dir_.File("TOVagent.log"));
    const std::string json = tov::test::ReadFile(dir_.File("TOVagent.json"));
    EXPECT_EQ(log.find(",10.0.0.2,") != std::string::npos, c.v4) << c.servers << "\n" << log;
    EXPECT_EQ(log.find(",fd00:231:7::2,") != std::string::npos, c.v6) << c.servers << "\n" << log;
    // The server's IPv6 address appears in the log only when its clients were followed.
    EXPECT_EQ(log.find(",fd00:231:7::1,") != std::string::npos, c.v6) << c.servers << "\n" << log;
    EXPECT_EQ(json.find(R"("client_ip":"fd00:231:7::2")") != std::string::npos, c.v6) << c.servers << "\n" << json;
  }
}

// Without a state file a replay asks no server unless told to: the
// replaying machine's server knows nothing of a capture made elsewhere.
// Told to, it asks as the live agent does but never waits for the answers:
// requests of sessions the server does not list cost one query per
// session, not one (and a wait) per request.
TEST_F(ReplayTest, WithoutAStateFileTheLocalServerIsAskedOnlyWhenTold) {
  // Fake tools in the folder; the settings point SmbStatusPath at the fake smbstatus.
  tov::test::FakeTools fakes(dir_);
  // A server that lists no sessions, tree connects or open files.
  tov::test::WriteFile(dir_.File("empty.json"), R"({"sessions": {}, "tcons": {}, "open_files": {}})");
  tov::test::FakeEnv output(fakes, "FAKE_SMBSTATUS_OUTPUT", dir_.File("empty.json"));
  // The fake appends one line to `runs` each time it is run, so the line count is the number of
  // queries.
  tov::test::FakeEnv runs(fakes, "FAKE_SMBSTATUS_RUNS", dir_.File("runs"));
  tov::test::WriteFile(dir_.File("TOVagent.ini"), "[Option]\r\nDBGmode=0\r\n[Server]\r\nSmbStatusPath=" +
                                                    fakes.Path("smbstatus") + "\r\n");
  tov::test::Conversation conv;
  std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
  const auto add = [&](const Bytes& frame) {
    // The microsecond field is the frame's index, so every frame has its own time.
    frames.emplace_back(tov::test::CaptureHeader(frame, 1700000000, static_cast<std::int32_t>(frames.size())), frame);
  };
  for (const Bytes& frame : conv.Handshake()) add(frame);
  // Twelve tree connects alternating between sessions 100 and 101, neither of which the server
  // lists.
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    const FrameSpec request{.command = 3, .session_id = 100 + static_cast<std::uint64_t>(i % 2),
                            .body = tov::test::TreeConnectRequestBody(u"\\\\srv\\share")};
    add(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(request))));
  }
  tov::test::WritePcap(dir_.File("unknown.pcap"), frames);

  struct Case {
    const char* options;
    long min_queries;
    long max_queries;  // the first refresh, and at most one for each of the two sessions
  };
  // Without --ask-server, no query. With it, one refresh and at most one per unknown session, not
  // one per request.
  for (const Case& c : {Case{"", 0, 0}, Case{"--ask-server ", 1, 3}}) {
    // Removed so each case counts only its own queries. A missing file counts as zero.
    std::filesystem::remove(dir_.File("runs"));
    const Run r = Replay(std::string(c.options) + "unknown.pcap 10.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ran = std::filesystem::exists(dir_.File("runs")) ? tov::test::ReadFile(dir_.File("runs")) : "";
    const auto queries = std::count(ran.begin(), ran.end(), '\n');
    EXPECT_GE(queries, c.min_queries) << c.options;
    EXPECT_LE(queries, c.max_queries) << c.options;
    EXPECT_EQ(tov::test::ReadFile(dir_.File("TOVagent.log")), "") << "no session: no record";
    // The error log's summary must report the same number of queries the fake counted.
    EXPECT_NE(tov::test::ReadFile(dir_.File("TOVagentERR.log")).find("server queries " + std::to_string(queries)),
              std::string::npos);
  }
}

// SIGTERM ends a replay at once, however much of the capture is left: no
// further frame is read, what was read ahead is left undecided and counted,
// the logs end with whole lines and the summary is written.
TEST_F(ReplayTest, AStopEndsTheReplayWithoutReadingOn) {
  constexpr int kCreates = 400000;
  // The message queue is limited to 1 MiB.
  tov::test::WriteFile(dir_.File("TOVagent.ini"), "[Option]\r\nDBGmode=0\r\n[Capture]\r\nQueueMiB=1\r\n");
  tov::test::Conversation conv;
  std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
  const auto add = [&](const Bytes& frame) {
    const auto n = static_cast<std::int64_t>(frames.size());
    // Seconds advance once per 1,000,000 frames and microseconds carry the remainder, so capture
    // times only increase across all 400,000-plus frames.
    frames.emplace_back(tov::test::CaptureHeader(frame, 1700000000 + n / 1000000, static_cast<std::int32_t>(n % 1000000)),
                        frame);
  };
  for (const Bytes& frame : conv.Handshake()) add(frame);
  const FrameSpec tree_connect{.command = 3, .session_id = 7, .body = tov::test::TreeConnectRequestBody(u"\\\\srv\\share")};
  const FrameSpec connected{.command = 3, .tree_id = 5, .session_id = 7, .body = tov::test::TreeConnectResponseBody()};
  add(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(tree_connect))));
  add(conv.Server(tov::test::Netbios(tov::test::Smb2Bytes(FromServer(connected)))));
  for (int i = 0; i < kCreates; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    const FrameSpec create{.command = 5, .tree_id = 5, .session_id = 7,
                           .body = tov::test::CreateRequestBody(std::u16string(name.begin(), name.end()))};
    add(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(create))));
  }
  tov::test::WritePcap(dir_.File("large.pcap"), frames);

  // Stopped once its first records are written, so that it is well under
  // way; the bound on the time to end is generous on purpose.
  const std::string script =
      "cd '" + dir_.str() + "' && { ./tovreplay --state state.json large.pcap 10.0.0.1 >stdout 2>stderr & pid=$!; "
      "for i in $(seq 2000); do [ -s TOVagent.log ] && break; sleep 0.01; done; "
      "start=$(date +%s%N); kill -TERM $pid; wait $pid; echo $? >status; "
      "echo $(( ($(date +%s%N) - start) / 1000000 )) >ms; }";
  // The script polls up to 2,000 times, 10 ms apart, for a non-empty data log, then times SIGTERM
  // to exit in milliseconds. Status and time go to files.
  ASSERT_EQ(std::system(script.c_str()), 0);
  // A stop by SIGTERM is a normal end: exit status 0.
  EXPECT_EQ(tov::test::ReadFile(dir_.File("status")), "0\n") << tov::test::ReadFile(dir_.File("stderr"));
  const int ms = std::stoi(tov::test::ReadFile(dir_.File("ms")));
  EXPECT_LT(ms, 2000) << "ms from SIGTERM to the end";
  std::printf("tovreplay ended %d ms after SIGTERM\n", ms);

  const std::string errors = tov::test::ReadFile(dir_.File("TOVagentERR.log"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(errors, m, std::regex(R"(frames read (\d+), .*records written (\d+))"))) << errors;
  // Fewer frames read than the capture holds shows that reading stopped at the signal.
  EXPECT_LT(std::stoull(m[1]), frames.size()) << "frames were read after the stop";
  std::printf("%s of %zu frames\n", m[0].str().c_str(), frames.size());
  const std::string data = tov::test::ReadFile(dir_.File("TOVagent.log"));
  // Every record counted in the summary is a whole line in the data log, and the log ends on CRLF.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), std::stoll(m[2]));
  EXPECT_TRUE(data.ends_with("\r\n"));
  EXPECT_NE(errors.find("messages left undecided at a stop "), std::string::npos) << errors;
}

// Trees the client connected before the capture began: the state file's
// tree connects give their share, so that every request on them has its
// record with the share's folder and its kind, and no Connect line. A tree
// id the file lists only for another session is not that share.
TEST_F(ReplayTest, TreesConnectedBeforeTheCaptureComeFromTheStateFile) {
  tov::test::FakeTools fakes(dir_);
  const std::filesystem::path share = dir_.path() / "share";
  std::filesystem::create_directories(share);
  tov::test::WriteFile(share / "old.txt", "old");
  // The first time is the access time and the second the modification time; the access time is the
  // later of the two.
  const timespec old_times[2] = {{1600000000, 0}, {1500000000, 0}};  // read after its last write
  ASSERT_EQ(::utimensat(AT_FDCWD, (share / "old.txt").c_str(), old_times, 0), 0);
  // The fake testparm maps the share `data` to the folder made above.
  tov::test::WriteFile(dir_.File("testparm.out"), "[data]\n\tpath = " + share.string() + "\n");
  tov::test::FakeEnv shares(fakes, "FAKE_TESTPARM_OUTPUT", dir_.File("testparm.out"));
  tov::test::WriteFile(dir_.File("TOVagent.ini"), "[Option]\r\nDBGmode=2\r\n[Server]\r\nSmbStatusPath=" +
                                                    fakes.Path("smbstatus") + "\r\n");
  // Tree 9 belongs to session 7. Tree 11 is listed only for session 8, so session 7's request on
  // tree 11 has no known share.
  tov::test::WriteFile(dir_.File("trees.json"), R"({
    "sessions": [{"SessionId": "7", "ClientComputerName": "10.0.0.2", "ClientUserName": "alice"}],
    "tcons": [{"tcon_id": "9", "session_id": "7", "service": "data", "machine": "10.0.0.2"},
              {"tcon_id": "11", "session_id": "8", "service": "data", "machine": "10.0.0.2"}]})");
  tov::test::Conversation conv;
  std::vector<std::pair<pcap_pkthdr, Bytes>> frames;
  const auto add = [&](const Bytes& frame) {
    frames.emplace_back(tov::test::CaptureHeader(frame, 1700000000, static_cast<std::int32_t>(frames.size())), frame);
  };
  const auto request = [&](std::uint16_t command, std::uint32_t tree, Bytes body) {
    const FrameSpec message{.command = command, .tree_id = tree, .session_id = 7, .body = std::move(body)};
    add(conv.Client(tov::test::Netbios(tov::test::Smb2Bytes(message))));
  };
  for (const Bytes& frame : conv.Handshake()) add(frame);
  // Session 7's four requests: three on tree 9 and one on tree 11. None is preceded by a tree
  // connect in the capture.
  request(5, 9, tov::test::CreateRequestBody(u"old.txt"));
  request(17, 9, tov::test::SetInfoRenameBody(u"renamed.txt"));
  request(5, 9, tov::test::CreateRequestBody(u"gone.txt"));
  request(5, 11, tov::test::CreateRequestBody(u"old.txt"));
  tov::test::WritePcap(dir_.File("trees.pcap"), frames);

  const Run r = Replay("--state trees.json trees.pcap 10.0.0.1");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string data = tov::test::ReadFile(dir_.File("TOVagent.log"));
  const std::string root = share.string() + "/";
  std::vector<std::string> tails;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    // Every record is for session 7 on tree 9 between the server at port 445 and the client, so
    // the tree-11 request has no line.
    EXPECT_NE(line.find(",Access,65279,7,9,10.0.0.1,445,10.0.0.2,"), std::string::npos) << line;
    // The second-to-last comma is found by searching back from just before the last one. The tail
    // is then "kind,path" with the CR that getline leaves in place.
    tails.push_back(line.substr(line.rfind(',', line.rfind(',') - 1) + 1));
  }
  EXPECT_EQ(tails, (std::vector<std::string>{"View," + root + "old.txt\r", "Rename," + root + "renamed.txt\r",
                                             "Delete," + root + "gone.txt\r"}))
      << data;
  // The request on tree 11 is not recorded but counted once in the error log's summary.
  EXPECT_NE(tov::test::ReadFile(dir_.File("TOVagentERR.log")).find("file requests on trees of unknown shares 1"),
            std::string::npos);
}

}  // namespace

}  // namespace tov
