// From the wire to the data log: conversations through the stream follower
// and the dispatcher into the handlers, for what only the stream makes
// visible (compounds, encrypted sessions) and what it must never turn into
// a record (forged frames).
#include <gtest/gtest.h>

#include "capture/tcp_stream.h"
#include "smb2/message_framer.h"
#include "support/frame_builder.h"
#include "tracking_fixture.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::Conversation;
using tov::test::FrameSpec;
using tov::test::kFrameSec;

constexpr std::uint64_t kSession = 4242;
constexpr std::uint32_t kTree = 5;
constexpr std::uint32_t kRelated = 0x4;

class StreamRecordsTest : public tov::test::TrackingTest {
 protected:
  void SetUp() override {
    TrackingTest::SetUp();
    tov::StateRow row;
    row.Set("SessionId", std::to_string(kSession));
    row.Set("ClientComputerName", "127.0.0.1");
    row.Set("ClientUserName", user);
    source.rows.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
  }

  void Feed(const Bytes& frame) {
    const pcap_pkthdr h = tov::test::CaptureHeader(frame, kFrameSec, 5);
    follower_.Feed(h, frame.data(), sink_);
  }
  void Feed(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) Feed(f);
  }
  static Bytes Message(const FrameSpec& spec) { return tov::test::Netbios(tov::test::Smb2Bytes(spec)); }

  // The client's connection, with the share connected as tree kTree.
  void ConnectShare() {
    Feed(conv_.Handshake());
    Feed(conv_.Client(Message({.command = tov::test::kTreeConnect, .session_id = kSession,
                               .body = tov::test::TreeConnectRequestBody(u"\\\\10.0.0.1\\share")})));
    Feed(conv_.Server(Message({.command = tov::test::kTreeConnect, .tree_id = kTree, .session_id = kSession,
                               .response = true, .body = tov::test::TreeConnectResponseBody()})));
  }

  Conversation conv_{{.src_ip = {127, 0, 0, 1}}};
  tov::StreamFollower follower_{{.servers = {tov::IpAddress::V4({10, 0, 0, 1})}}, tov::SmbStreamReaders()};
  DispatchSink sink_{run};
};

// The usual Windows rename: CREATE of the old name, SET_INFO with the new
// one and CLOSE in one compound, the later members related. The SET_INFO
// takes its session and tree from the CREATE and joins the names.
TEST_F(StreamRecordsTest, CompoundRenameGivesTheRenameRecord) {
  ConnectShare();
  const Bytes create = tov::test::Smb2Bytes({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                                           .body = tov::test::CreateRequestBody(u"docs\\old.txt")});
  const Bytes rename = tov::test::Smb2Bytes({.command = tov::test::kSetInfo, .tree_id = 0xFFFFFFFF, .session_id = ~0ull,
                                           .body = tov::test::SetInfoRenameBody(u"docs\\new.txt"), .smb2_flags = kRelated});
  const Bytes close = tov::test::Smb2Bytes(
      {.command = 6, .tree_id = 0xFFFFFFFF, .session_id = ~0ull, .body = Bytes(24, 0), .smb2_flags = kRelated});
  Feed(conv_.Client(tov::test::Netbios(tov::test::Compound({create, rename, close}))));
  const auto lines = DataLines();
  ASSERT_EQ(lines.size(), 4u) << DataLog();
  // The share's folder is not known here: its files count as gone.
  EXPECT_TRUE(lines[2].ends_with(",Delete,\\\\10.0.0.1\\share\\docs/old.txt")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(",Rename,\\\\10.0.0.1\\share\\docs/old.txt >> docs/new.txt")) << lines[3];
  EXPECT_NE(lines[3].find(",127.0.0.1,50000,localhost,alice,"), std::string::npos) << lines[3];
}

// An encrypted session says so once in the error log and records nothing.
TEST_F(StreamRecordsTest, EncryptedSessionGivesItsWarnLine) {
  ConnectShare();
  Bytes sealed{0xFD, 'S', 'M', 'B'};
  sealed.resize(52 + 200, 0x42);
  for (int i = 0; i < 8; ++i) sealed[44 + i] = static_cast<std::uint8_t>(kSession >> (8 * i));
  for (int i = 0; i < 3; ++i) Feed(conv_.Client(tov::test::Netbios(sealed)));
  Feed(conv_.Server(tov::test::Netbios(sealed)));
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[TOV_HandleMessage][")) << errors[0];
  EXPECT_NE(errors[0].find("[Warn]: Session 4242 of client 127.0.0.1 port 50000 (user alice) is encrypted"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(DataLines().size(), 2u) << "the share connection only";
  EXPECT_EQ(run.NotActedOn[tov::Reason::Encrypted], 4u);
}

// Forged frames of a client that has a session, each carrying a CREATE
// (which would give a record of its own): a SYN with payload, data the server never answered, a
// WRITE whose file data looks like a CREATE, a fragment past the first.
TEST_F(StreamRecordsTest, ForgedFramesGiveNoRecord) {
  ConnectShare();
  const Bytes create = Message({.command = tov::test::kCreate, .tree_id = kTree, .session_id = kSession,
                                .body = tov::test::CreateRequestBody(u"docs\\payroll.xlsx")});
  Feed(Conversation({.src_ip = {127, 0, 0, 1}, .src_port = 40000}).Client(create, FrameSpec::kTcpSyn));
  Feed(Conversation({.src_ip = {127, 0, 0, 1}, .dst_port = 80}).Client(create, FrameSpec::kTcpSyn));
  Feed(Conversation({.src_ip = {127, 0, 0, 1}, .src_port = 40001}).Client(create));
  const Bytes write = Message({.command = 9, .tree_id = kTree, .session_id = kSession,
                               .body = [&] {
                                 Bytes b(48 + 1000, 0);
                                 b.insert(b.end(), create.begin(), create.end());
                                 return b;
                               }()});
  const std::size_t cut = 4 + 64 + 48 + 1000;
  Feed(conv_.Client(Bytes(write.begin(), write.begin() + cut)));
  Feed(conv_.Client(Bytes(write.begin() + cut, write.end())));
  Bytes fragment = conv_.Client(create);
  fragment[14 + 6] = 0;
  fragment[14 + 7] = 3;  // offset 24, of a datagram whose start never came
  Feed(fragment);
  EXPECT_EQ(DataLines().size(), 2u) << DataLog();
}

}  // namespace

}  // namespace tov
