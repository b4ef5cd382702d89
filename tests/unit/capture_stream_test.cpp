// The stream follower over crafted conversations: messages found wherever
// the segments cut them, in order, once each; compounds split into their
// members; what is kept of each message; and the frames that must never
// make a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/options.h"
#include "capture/tcp_stream.h"
#include "logs/logs.h"
#include "smb2/message_framer.h"
#include "support/frame_builder.h"
#include "support/log_files.h"

namespace tov {

namespace {

using tov::test::Bytes;
using tov::test::Conversation;
using tov::test::FrameSpec;
using tov::test::LogFiles;

constexpr std::int64_t kSec = LogFiles::kNow;
constexpr std::uint16_t kCreate = 5, kClose = 6, kWrite = 9, kSetInfo = 0x11, kEcho = 0x0D;

struct Seen {
  tov::MessageMeta meta;
  Bytes bytes;
  std::uint16_t command() const { return static_cast<std::uint16_t>(bytes[12] | bytes[13] << 8); }
  std::uint64_t session() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[40 + i];
    return v;
  }
  std::uint32_t tree() const { return bytes[36] | bytes[37] << 8 | bytes[38] << 16 | static_cast<std::uint32_t>(bytes[39]) << 24; }
};

class Recorder final : public tov::MessageSink {
 public:
  void OnMessage(const tov::FramedMessage& m) override { seen.push_back({m.meta, Bytes(m.bytes.begin(), m.bytes.end())}); }
  void OnConnectionEnd(const tov::ConnectionEnd& end) override { ends.push_back(end); }
  std::vector<Seen> seen;
  std::vector<tov::ConnectionEnd> ends;
};

// An SMB2 request (or response) of `command` with `body`, NetBIOS header in front.
Bytes Request(std::uint16_t command, Bytes body = Bytes(8, 0)) {
  return tov::test::Netbios(tov::test::Smb2Bytes({.command = command, .body = std::move(body)}));
}
Bytes Response(std::uint16_t command) {
  return tov::test::Netbios(tov::test::Smb2Bytes({.command = command, .response = true, .body = Bytes(8, 0)}));
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

class StreamTest : public ::testing::Test {
 protected:
  void TearDown() override { tov::logs::SetTraceLevel(0); }

  void Feed(const Bytes& frame, std::int64_t sec = kSec, std::int64_t usec = 0) {
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(sec);
    h.ts.tv_usec = static_cast<suseconds_t>(usec);
    h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
    const Bytes exact(frame);  // a buffer of exactly the captured size
    follower_.Feed(h, exact.data(), sink_);
  }
  void Feed(const std::vector<Bytes>& frames, std::int64_t sec = kSec) {
    for (const Bytes& f : frames) Feed(f, sec);
  }
  std::vector<std::uint16_t> Commands() const {
    std::vector<std::uint16_t> out;
    for (const Seen& s : sink_.seen) out.push_back(s.command());
    return out;
  }
  const tov::FollowerCounters& Counters() const { return follower_.counters(); }

  LogFiles logs_;
  // The server has an address of each family, and a link-local one on the
  // adapter of index 3.
  tov::StreamFollower follower_{
      {.servers = {tov::IpAddress::V4({10, 0, 0, 1}), *tov::ParseAddress("fd00::1"), *tov::ParseAddress("fe80::1%3")}},
      tov::SmbStreamReaders()};
  Recorder sink_;
  Conversation conv_;
};

// Back-to-back messages in one segment are each handed on, in order, with
// the segment's time, where and how long each was.
TEST_F(StreamTest, EveryMessageOfASegment) {
  for (std::uint16_t count : {2, 7}) {
    sink_.seen.clear();
    Conversation conv({.src_port = static_cast<std::uint16_t>(40000 + count)});
    Feed(conv.Handshake());
    Bytes payload;
    std::vector<std::uint16_t> expected;
    for (std::uint16_t i = 0; i < count; ++i) {
      const Bytes m = Request(i, Bytes(8 + i, 0));
      payload.insert(payload.end(), m.begin(), m.end());
      expected.push_back(i);
    }
    Feed(conv.Client(payload), kSec + 5, 42);
    EXPECT_EQ(Commands(), expected) << count;
    ASSERT_EQ(sink_.seen.size(), count);
    const tov::MessageMeta& last = sink_.seen.back().meta;
    EXPECT_EQ(last.time.sec, kSec + 5);
    EXPECT_EQ(last.time.usec, 42);
    EXPECT_EQ(last.direction, Direction::ClientToServer);
    EXPECT_EQ(last.client_port, 40000 + count);
    EXPECT_EQ(last.server_port, 445);
    EXPECT_EQ(last.message_len, 64u + 8 + count - 1);
    EXPECT_EQ(last.protocol, tov::MessageProtocol::Smb2);
  }
}

// A CREATE whose name runs into a second segment, cut anywhere (inside the
// NetBIOS header, the SMB2 header or the name), is handed on whole with the
// time of the segment that completed it.
TEST_F(StreamTest, MessageSplitOverSegmentsIsPutTogether) {
  const Bytes create = Request(kCreate, tov::test::CreateRequestBody(std::u16string(300, u'n')));
  for (std::size_t cut : {std::size_t{2}, std::size_t{30}, std::size_t{200}}) {
    sink_.seen.clear();
    Conversation conv({.src_port = static_cast<std::uint16_t>(41000 + cut)});
    Feed(conv.Handshake());
    Feed(conv.Client(Slice(create, 0, cut)), kSec + 1);
    EXPECT_TRUE(sink_.seen.empty()) << cut;
    Feed(conv.Client(Slice(create, cut, create.size())), kSec + 2);
    ASSERT_EQ(sink_.seen.size(), 1u) << cut;
    EXPECT_EQ(sink_.seen[0].bytes, Slice(create, 4, create.size())) << cut;
    EXPECT_EQ(sink_.seen[0].meta.time.sec, kSec + 2);
  }
  EXPECT_EQ(follower_.held_bytes(), 0u) << "the buffer of a finished message is given back";
}

TEST_F(StreamTest, OutOfOrderAndRetransmittedSegmentsGiveEachMessageOnce) {
  Feed(conv_.Handshake());
  const Bytes s1 = conv_.Client(Request(1));
  const Bytes s2 = conv_.Client(Join({Request(2), Slice(Request(3), 0, 20)}));
  const Bytes s3 = conv_.Client(Slice(Request(3), 20, Request(3).size()));
  for (const Bytes* f : {&s1, &s3, &s1, &s2, &s2, &s3}) Feed(*f);
  EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::OutOfOrder], 1u);
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::Retransmission], 3u);
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::StreamGap], 0u);
}

// A segment lost to the capture: the stream waits for it while it can,
// then counts the gap and goes on at the next message start.
TEST_F(StreamTest, LostSegmentIsAGapAndTheStreamGoesOn) {
  Feed(conv_.Handshake());
  Feed(conv_.Client(Request(1)));
  conv_.Client(Join({Request(2), Slice(Request(3), 0, 30)}));  // never captured
  std::vector<std::uint16_t> expected{1};
  Feed(conv_.Client(Slice(Request(3), 30, Request(3).size())));
  for (std::uint16_t c = 4; c < 14; ++c) {
    Feed(conv_.Client(Request(c)));
    expected.push_back(c);
  }
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::StreamGap], 1u);
  Feed(conv_.Server(Response(1)));
  EXPECT_EQ(sink_.seen.back().meta.direction, Direction::ServerToClient);
}

// Joined in the middle of a message: a client's frames alone make no
// connection, but the request the server's first words acknowledge is read
// before them, and each side starts at its first plausible message. What
// comes before it holds the marks a hunt must pass over: "SMB" where no
// session header fits before it, zero bytes, and protocol ids behind
// another NetBIOS type, of no SMB protocol, or heading no SMB2 header.
TEST_F(StreamTest, ConnectionJoinedMidMessage) {
  const Bytes tail = Join({{'S', 'M', 'B'}, Bytes(20, 0), {0x85, 0, 0, 0x40, 0xFE, 'S', 'M', 'B'},
                           {0, 0, 0, 0x40, 0xFC, 'S', 'M', 'B'}, {0, 0, 0, 0x40, 0xFE, 'S', 'M', 'B'}, Bytes(300, 0xAB)});
  Feed(conv_.Client(Join({tail, Request(kCreate, tov::test::CreateRequestBody(u"early.txt"))})), kSec, 10);
  EXPECT_EQ(follower_.connections(), 0u) << "a client's frame alone makes no connection";
  Feed(conv_.Server(Join({tail, Response(kCreate)})), kSec, 20);
  Feed(conv_.Client(Request(kClose)));
  ASSERT_EQ(Commands(), (std::vector<std::uint16_t>{kCreate, kCreate, kClose}));
  EXPECT_EQ(sink_.seen[0].meta.direction, Direction::ClientToServer);
  EXPECT_EQ(sink_.seen[0].meta.time.usec, 10) << "the request keeps its own time";
  EXPECT_EQ(sink_.seen[1].meta.direction, Direction::ServerToClient);
  EXPECT_EQ(Counters().joined, 1u);
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::FramingLost], 0u);
}

// What a join takes from the client before the server has spoken: the
// segments the server's acknowledgement covers, a session message header
// sent alone included; never bytes it did not acknowledge.
TEST_F(StreamTest, ClientOpeningsReadOnlyWhenTheServerAcknowledgesThem) {
  const Bytes create = Request(kCreate, tov::test::CreateRequestBody(u"a.txt"));
  const Bytes header = Slice(create, 0, 4), rest = Slice(create, 4, create.size());
  struct Case {
    const char* name;
    std::vector<Bytes> client;  // before the server's first frame
    bool server_data;           // else a bare acknowledgement
    std::vector<std::uint16_t> commands;
  };
  const std::vector<Case> cases = {
      {"request, answered", {create}, true, {kCreate, kCreate}},
      {"request, acknowledged", {create}, false, {kCreate}},
      {"header sent alone", {header, rest}, true, {kCreate, kCreate}},
      {"two requests", {create, Request(kClose)}, false, {kCreate, kClose}},
      {"no message start", {Bytes(200, 0xAB)}, true, {kCreate}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    follower_.Reset();
    sink_.seen.clear();
    conv_ = Conversation(FrameSpec{});
    for (const Bytes& b : k.client) Feed(conv_.Client(b));
    Feed(k.server_data ? conv_.Server(Response(kCreate)) : conv_.Server({}, FrameSpec::kTcpAck));
    EXPECT_EQ(Commands(), k.commands);
  }
  // A forger's request the server never acknowledges stays unread, though
  // the connection it names is real.
  follower_.Reset();
  sink_.seen.clear();
  conv_ = Conversation(FrameSpec{});
  Feed(conv_.ClientAt(conv_.client_seq + 5000, create));
  Feed(conv_.Server(Response(kCreate)));
  EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{kCreate}));
  EXPECT_EQ(sink_.seen[0].meta.direction, Direction::ServerToClient);
}

// On a connection joined by the server's data, a client that sends a
// session message header in a segment of its own is read from its next
// message on.
TEST_F(StreamTest, HeaderSentAloneOnAJoinedConnection) {
  Feed(conv_.Server(Response(kEcho)));
  const Bytes create = Request(kCreate, tov::test::CreateRequestBody(u"a.txt"));
  Feed(conv_.Client(Slice(create, 0, 4)));
  Feed(conv_.Client(Slice(create, 4, create.size())));
  Feed(conv_.Client(Request(kClose)));
  EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{kEcho, kCreate, kClose}));
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::FramingLost], 0u);
}

// SMB2 framing behind the NetBIOS layer: other session message types are
// passed over by their length; a session message that holds no SMB loses
// the framing, which is found again at the next message start.
TEST_F(StreamTest, NetbiosMessagesOtherThanSmb) {
  Feed(conv_.Handshake());
  const Bytes keep_alive{0x85, 0, 0, 0};
  const Bytes session_request = tov::test::Netbios(Bytes(68, 0x20), 0x81);
  Feed(conv_.Client(Join({keep_alive, session_request, Request(1)})));
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::FramingLost], 0u);
  Feed(conv_.Client(Join({tov::test::Netbios(Bytes(80, 0x41)), Request(2)})));
  Feed(conv_.Client(Request(3)));
  EXPECT_EQ(Commands(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::FramingLost], 1u);
}

// CREATE + SET_INFO + CLOSE in one compound, the later members related:
// each is its own message, with the session and tree of the member before
// written into its header.
TEST_F(StreamTest, CompoundMembersWithRelatedIdentifiers) {
  Feed(conv_.Handshake());
  constexpr std::uint32_t kRelated = 0x4;
  const Bytes create = tov::test::Smb2Bytes(
      {.command = kCreate, .tree_id = 5, .session_id = 77, .body = tov::test::CreateRequestBody(u"a.txt")});
  const Bytes rename = tov::test::Smb2Bytes({.command = kSetInfo, .tree_id = 0xFFFFFFFF, .session_id = ~0ull,
                                           .body = tov::test::SetInfoRenameBody(u"b.txt"), .smb2_flags = kRelated});
  const Bytes close = tov::test::Smb2Bytes(
      {.command = kClose, .tree_id = 0xFFFFFFFF, .session_id = ~0ull, .body = Bytes(24, 0), .smb2_flags = kRelated});
  const Bytes unrelated = tov::test::Smb2Bytes({.command = kEcho, .tree_id = 0xFFFFFFFF, .session_id = ~0ull});
  Feed(conv_.Client(tov::test::Netbios(tov::test::Compound({create, rename, close, unrelated}))));
  ASSERT_EQ(Commands(), (std::vector<std::uint16_t>{kCreate, kSetInfo, kClose, kEcho}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_.seen[i].session(), 77u) << i;
    EXPECT_EQ(sink_.seen[i].tree(), 5u) << i;
  }
  EXPECT_EQ(sink_.seen[3].session(), ~0ull) << "only related members take the identifiers before";
  EXPECT_EQ(sink_.seen[0].meta.message_len, (create.size() + 7) / 8 * 8);
  EXPECT_EQ(sink_.seen[1].bytes.size(), (rename.size() + 7) / 8 * 8) << "a member ends where the next begins";
}

// Requests that name files keep their whole message up to 64 KiB + 256;
// every other message its header and 4 KiB; the rest is passed over, never
// held.
TEST_F(StreamTest, WhatIsKeptOfEachMessage) {
  Feed(conv_.Handshake());
  const Bytes write = Request(kWrite, Bytes(48 + (1 << 20), 0x5A));
  const Bytes long_name = Request(kCreate, tov::test::CreateRequestBody(std::u16string(32767, u'x')));
  const Bytes too_long = Request(kCreate, tov::test::CreateRequestBody(std::u16string(32767 + 200, u'y')));
  const Bytes stream = Join({write, long_name, too_long, Request(1)});
  std::size_t peak = 0;
  for (std::size_t at = 0; at < stream.size(); at += 1448) {
    Feed(conv_.Client(Slice(stream, at, std::min(stream.size(), at + 1448))));
    peak = std::max(peak, follower_.held_bytes());
  }
  ASSERT_EQ(Commands(), (std::vector<std::uint16_t>{kWrite, kCreate, kCreate, 1}));
  EXPECT_EQ(sink_.seen[0].bytes.size(), 64u + 4096);
  EXPECT_EQ(sink_.seen[0].meta.message_len, write.size() - 4);
  EXPECT_EQ(sink_.seen[1].bytes, Slice(long_name, 4, long_name.size()));
  EXPECT_EQ(sink_.seen[2].bytes.size(), 64u * 1024 + 256);
  EXPECT_LE(peak, 2u * (64 * 1024 + 256));
  EXPECT_EQ(follower_.held_bytes(), 0u);
}

// Past the bound on bytes held by all connections, a message that must be
// put together is passed over by its length: counted, and the stream keeps
// its framing.
TEST_F(StreamTest, MessagesPastTheBoundOnHeldBytesArePassedOver) {
  tov::StreamFollower follower({.servers = {tov::IpAddress::V4({10, 0, 0, 1})}, .max_held_bytes = 1000}, tov::SmbStreamReaders());
  auto feed = [&](const Bytes& f) {
    const pcap_pkthdr h = tov::test::CaptureHeader(f, kSec, 0);
    follower.Feed(h, f.data(), sink_);
  };
  for (const Bytes& f : conv_.Handshake()) feed(f);
  const Bytes big = Request(kCreate, tov::test::CreateRequestBody(std::u16string(1000, u'b')));
  const Bytes small = Request(kCreate, tov::test::CreateRequestBody(u"s"));
  feed(conv_.Client(Join({small, Slice(big, 0, 500)})));
  feed(conv_.Client(Join({Slice(big, 500, big.size()), small})));
  feed(conv_.Client(Join({Slice(small, 0, 100)})));
  feed(conv_.Client(Join({Slice(small, 100, small.size())})));
  EXPECT_EQ(sink_.seen.size(), 3u);
  EXPECT_EQ(follower.counters().not_acted_on[tov::Reason::HeldBytesFull], 1u);
  EXPECT_EQ(follower.counters().not_acted_on[tov::Reason::FramingLost], 0u);
  EXPECT_EQ(follower.held_bytes(), 0u);
}

// SMB1 and encrypted (transform) messages are handed on as such, and counted.
TEST_F(StreamTest, Smb1AndTransformMessages) {
  Feed(conv_.Handshake());
  const Bytes smb1 = tov::test::Netbios(tov::test::Smb2Bytes({.protocol = {0xFF, 'S', 'M', 'B'}}));
  Bytes sealed{0xFD, 'S', 'M', 'B'};
  sealed.resize(52 + 100, 0x33);
  Feed(conv_.Client(Join({smb1, tov::test::Netbios(sealed)})));
  ASSERT_EQ(sink_.seen.size(), 2u);
  EXPECT_EQ(sink_.seen[0].meta.protocol, tov::MessageProtocol::Smb1);
  EXPECT_EQ(sink_.seen[1].meta.protocol, tov::MessageProtocol::Transform);
  EXPECT_EQ(sink_.seen[1].bytes, sealed);
}

struct FramingCase {
  const char* what;
  FrameSpec spec;
  bool message;
};

class FramingTest : public StreamTest, public ::testing::WithParamInterface<FramingCase> {};

// Header lengths, tags and ports decide whether a frame is read as SMB:
// the message is found behind any IPv4 and TCP header length, any IPv6
// extension headers the decoder walks, and up to two VLAN tags, only on the
// server's port 445 or 139 at one of the server's addresses.
TEST_P(FramingTest, MessageFoundOrNot) {
  const FramingCase& c = GetParam();
  Conversation conv(c.spec);
  Feed(conv.Handshake());
  Feed(conv.Client(Request(kCreate, tov::test::CreateRequestBody(u"x"))));
  ASSERT_EQ(sink_.seen.size(), c.message ? 1u : 0u) << c.what;
  if (c.message) {
    // The client as the wire names it, without a scope.
    EXPECT_EQ(sink_.seen[0].meta.client_ip, c.spec.src_ip.address) << c.what;
    EXPECT_EQ(tov::AddressText(sink_.seen[0].meta.server_ip), c.spec.dst_ip.address.link_local()
                                                                  ? tov::AddressText(c.spec.dst_ip.address) + "%3"
                                                                  : tov::AddressText(c.spec.dst_ip.address))
        << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FramingTest,
    ::testing::Values(FramingCase{"plain", {}, true}, FramingCase{"IP options", {.ihl = 6}, true},
                      FramingCase{"longest IP header", {.ihl = 15}, true},
                      FramingCase{"TCP options", {.tcp_words = 8}, true},
                      FramingCase{"longest headers", {.ihl = 15, .tcp_words = 15}, true},
                      FramingCase{"one VLAN tag", {.vlans = {10}}, true},
                      FramingCase{"two VLAN tags", {.vlans = {10, 20}}, true},
                      FramingCase{"three VLAN tags", {.vlans = {10, 20, 30}}, false},
                      FramingCase{"port 139", {.dst_port = 139}, true},
                      FramingCase{"port 80", {.dst_port = 80}, false},
                      FramingCase{"another server", {.dst_ip = {10, 0, 0, 3}}, false},
                      FramingCase{"UDP", {.ip_protocol = 17}, false},
                      FramingCase{"IHL below five", {.ihl = 4}, false},
                      FramingCase{"TCP offset below five", {.tcp_words = 4}, false},
                      FramingCase{"IPv6", {.src_ip = "fd00::2", .dst_ip = "fd00::1"}, true},
                      FramingCase{"IPv6 port 139", {.src_ip = "fd00::2", .dst_ip = "fd00::1", .dst_port = 139}, true},
                      FramingCase{"IPv6 port 80", {.src_ip = "fd00::2", .dst_ip = "fd00::1", .dst_port = 80}, false},
                      FramingCase{"IPv6 extension headers",
                                  {.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip6_extensions = {{0}, {60, 2}, {43, 1}}},
                                  true},
                      FramingCase{"IPv6 behind two VLAN tags",
                                  {.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip6_extensions = {{60}}, .vlans = {10, 20}},
                                  true},
                      FramingCase{"IPv6 link local", {.src_ip = "fe80::2", .dst_ip = "fe80::1"}, true},
                      FramingCase{"IPv6 another server", {.src_ip = "fd00::2", .dst_ip = "fd00::3"}, false},
                      FramingCase{"IPv6 ESP", {.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip_protocol = 50}, false},
                      FramingCase{"IPv6 no next header after options",
                                  {.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip6_extensions = {{0}}, .ip_protocol = 59},
                                  false}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(StreamTest, MalformedHeadersAreCounted) {
  Feed(conv_.Handshake());
  Bytes frame = conv_.Client(Request(1));
  for (std::size_t caplen : {std::size_t{14}, std::size_t{33}, std::size_t{40}}) Feed(Slice(frame, 0, caplen));
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::MalformedFrame], 3u);
  EXPECT_TRUE(sink_.seen.empty());
}

// An IPv6 header or extension header cut off by the capture, or one that
// runs past the payload length, is malformed, never read past its end.
TEST_F(StreamTest, MalformedIpv6HeadersAreCounted) {
  Conversation conv({.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip6_extensions = {{0, 1}}});
  Feed(conv.Handshake());
  const Bytes frame = conv.Client(Request(1));
  constexpr std::size_t kIp6 = 14, kExtension = kIp6 + 40;
  for (std::size_t caplen : {kExtension - 1, kExtension + 1, kExtension + 15}) Feed(Slice(frame, 0, caplen));
  Bytes past_payload = frame;
  past_payload[kIp6 + 4] = 0;
  past_payload[kIp6 + 5] = 12;  // the options header alone is 16 bytes
  Feed(past_payload);
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::MalformedFrame], 4u);
  EXPECT_TRUE(sink_.seen.empty());
}

// IPv4 fragments of a client's CREATE are put together in any order; a
// fragment past the first is never read as a TCP header.
TEST_F(StreamTest, FragmentedDatagramsAreReassembled) {
  FrameSpec spec;
  spec.ip_id = 77;
  Conversation conv(spec);
  Feed(conv.Handshake());
  const std::vector<Bytes> pieces =
      tov::test::Fragments(conv.Client(Request(kCreate, tov::test::CreateRequestBody(u"frag.txt"))), 48);
  ASSERT_GE(pieces.size(), 3u);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) Feed(*it);
  ASSERT_EQ(Commands(), std::vector<std::uint16_t>{kCreate});

  // The fragment carries TCP, NetBIOS and a CREATE at its start, but lies
  // at offset 8 of a datagram whose first fragment never came.
  Bytes forged = conv.Client(Request(kCreate, tov::test::CreateRequestBody(u"forged.txt")));
  forged[14 + 4] = 0;
  forged[14 + 5] = 99;  // another datagram
  forged[14 + 7] = 1;   // fragment offset 8
  Feed(forged);
  EXPECT_EQ(sink_.seen.size(), 1u);
}

// IPv6 fragments go through the same reassembly as IPv4 ones: any order,
// behind extension headers that stay in every fragment, and a fragment that
// overlaps another gives the packet up.
TEST_F(StreamTest, Ipv6FragmentsAreReassembledAsIpv4Ones) {
  Conversation conv({.src_ip = "fd00::2", .dst_ip = "fd00::1", .ip6_extensions = {{0}, {43}}});
  Feed(conv.Handshake());
  const Bytes create = Request(kCreate, tov::test::CreateRequestBody(u"frag6.txt"));
  std::vector<Bytes> pieces = tov::test::Fragments(conv.Client(create), 48, 0x01020304);
  ASSERT_GE(pieces.size(), 3u);
  std::swap(pieces.front(), pieces.back());
  std::swap(pieces[1], pieces[2]);
  Feed(pieces);
  ASSERT_EQ(Commands(), std::vector<std::uint16_t>{kCreate});
  EXPECT_EQ(sink_.seen[0].bytes, Slice(create, 4, create.size()));

  const std::vector<Bytes> again =
      tov::test::Fragments(conv.Client(Request(kCreate, tov::test::CreateRequestBody(u"twice.txt"))), 48, 7);
  Feed(again.front());
  Feed(again.front());
  for (std::size_t i = 1; i < again.size(); ++i) Feed(again[i]);
  EXPECT_EQ(sink_.seen.size(), 1u);
  EXPECT_GE(Counters().not_acted_on[tov::Reason::MalformedFrame], 1u);
}

// Issue: one forged packet made a record. None of these may make a message.
TEST_F(StreamTest, ForgedFramesMakeNoMessage) {
  const Bytes create = Request(kCreate, tov::test::CreateRequestBody(u"payroll.xlsx"));
  // A SYN carrying the request, to port 445 and to another port.
  Feed(Conversation().Client(create, FrameSpec::kTcpSyn));
  Feed(Conversation({.dst_port = 80}).Client(create, FrameSpec::kTcpSyn));
  // The server answers the forged SYN; the forger cannot see its sequence
  // number, so its data acknowledges something else.
  Conversation blind({.src_port = 40001});
  const auto handshake = blind.Handshake();
  Feed(handshake[1]);
  blind.server_seq += 1000;
  Feed(blind.Client(create));
  // File data of a WRITE whose second segment starts like a CREATE message.
  Feed(conv_.Handshake());
  const Bytes write = Request(kWrite, Join({Bytes(48 + 1000, 0), create, Bytes(500, 0)}));
  Feed(conv_.Client(Slice(write, 0, 4 + 64 + 48 + 1000)));
  Feed(conv_.Client(Slice(write, 4 + 64 + 48 + 1000, write.size())));
  EXPECT_EQ(Commands(), std::vector<std::uint16_t>{kWrite});
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::NotFollowed], 2u) << "the SYN's data to 445 and the blind data";
}

// A client on the file server itself: both ends are the server's
// addresses, and the end on the SMB port is the server's.
TEST_F(StreamTest, AClientOnTheServersOwnAddressesIsFollowed) {
  struct Case {
    const char* name;
    tov::test::Ip client, server;
  };
  const Case cases[] = {
      {"its own address", {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"loopback", {127, 0, 0, 1}, {127, 0, 0, 1}},
      {"one of its addresses to another", {127, 0, 0, 1}, {10, 0, 0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tov::StreamFollower follower({.servers = {tov::IpAddress::V4({10, 0, 0, 1}), tov::IpAddress::V4({127, 0, 0, 1})}},
                                 tov::SmbStreamReaders());
    Recorder sink;
    Conversation conv({.src_ip = k.client, .dst_ip = k.server, .src_port = 50123});
    for (const Bytes& frame : conv.Handshake()) {
      const pcap_pkthdr h = tov::test::CaptureHeader(frame, kSec, 0);
      follower.Feed(h, frame.data(), sink);
    }
    for (const Bytes& frame : {conv.Client(Request(kCreate)), conv.Server(Response(kCreate))}) {
      const pcap_pkthdr h = tov::test::CaptureHeader(frame, kSec, 0);
      follower.Feed(h, frame.data(), sink);
    }
    ASSERT_EQ(sink.seen.size(), 2u);
    EXPECT_EQ(sink.seen[0].meta.direction, Direction::ClientToServer);
    EXPECT_EQ(sink.seen[0].meta.client_port, 50123);
    EXPECT_EQ(sink.seen[0].meta.server_port, 445);
    EXPECT_EQ(sink.seen[1].meta.direction, Direction::ServerToClient);
    EXPECT_EQ(sink.seen[1].meta.client_port, 50123);
  }
  // Both ends on SMB ports: no end is the client's, and the segment is
  // counted, not dropped unsaid.
  Conversation both({.src_ip = {10, 0, 0, 1}, .dst_ip = {10, 0, 0, 1}, .src_port = 139, .dst_port = 445});
  Feed(both.Handshake());
  Feed(both.Client(Request(kCreate)));
  EXPECT_TRUE(sink_.seen.empty());
  EXPECT_EQ(Counters().not_acted_on[tov::Reason::BothEndsSmbPorts], 4u);
}

struct TimeCase {
  std::int64_t sec;
  std::int64_t usec;
  bool taken;
  std::int64_t taken_sec;
  std::int32_t taken_usec;
};

class CaptureTimeTest : public StreamTest, public ::testing::WithParamInterface<TimeCase> {};

// Capture times the calendar cannot show are refused as malformed (and
// traced at level 4); microseconds past a second are carried into it.
TEST_P(CaptureTimeTest, RefusedOrCarried) {
  const TimeCase& c = GetParam();
  tov::logs::SetTraceLevel(4);
  Feed(conv_.Handshake(), c.taken ? c.taken_sec : kSec);  // not idle when its data comes
  Feed(conv_.Client(Request(1)), c.sec, c.usec);
  if (!c.taken) {
    EXPECT_TRUE(sink_.seen.empty());
    EXPECT_EQ(Counters().not_acted_on[tov::Reason::MalformedFrame], 1u);
    EXPECT_NE(logs_.Debug().find("Frame refused: capture time " + std::to_string(c.sec) + " s " +
                                 std::to_string(c.usec) + " us is out of range\r\n"),
              std::string::npos)
        << logs_.Debug();
    return;
  }
  ASSERT_EQ(sink_.seen.size(), 1u);
  EXPECT_EQ(sink_.seen[0].meta.time.sec, c.taken_sec);
  EXPECT_EQ(sink_.seen[0].meta.time.usec, c.taken_usec);
}

INSTANTIATE_TEST_SUITE_P(Times, CaptureTimeTest,
                         ::testing::Values(TimeCase{kSec, 999999, true, kSec, 999999},
                                           TimeCase{kSec, 1500000, true, kSec + 1, 500000},
                                           TimeCase{253402300799, 0, true, 253402300799, 0},
                                           TimeCase{253402300799, 1000000, false},
                                           TimeCase{std::int64_t{1} << 62, 0, false}, TimeCase{-1, 0, false},
                                           TimeCase{kSec, -1, false}));

// Connections end with FIN or RST, after IdleConnectionSec without a
// segment, and the oldest idle one goes when MaxConnections are followed.
// Every end reaches the sink with its reason, the connection's client and
// the time of the frame that ended it, so that tracking can let go of it.
TEST_F(StreamTest, ConnectionsEndAndAreBounded) {
  tov::StreamFollower follower({.servers = {tov::IpAddress::V4({10, 0, 0, 1})}, .max_connections = 2, .idle_connection_sec = 600}, tov::SmbStreamReaders());
  auto feed = [&](const Bytes& f, std::int64_t sec) {
    pcap_pkthdr h = tov::test::CaptureHeader(f, sec, 0);
    follower.Feed(h, f.data(), sink_);
  };
  Conversation a({.src_port = 1}), b({.src_port = 2}), c({.src_port = 3});
  for (const Bytes& f : a.Handshake()) feed(f, kSec);
  for (const Bytes& f : b.Handshake()) feed(f, kSec + 1);
  feed(a.Client(Request(1)), kSec + 2);
  for (const Bytes& f : c.Handshake()) feed(f, kSec + 3);
  EXPECT_EQ(follower.connections(), 2u);
  EXPECT_EQ(follower.counters().not_acted_on[tov::Reason::ConnectionEvicted], 1u);
  feed(b.Client(Request(2)), kSec + 4);
  EXPECT_EQ(sink_.seen.size(), 1u) << "b was pushed out; a client's frame does not bring it back";
  feed(a.Client(Request(3), FrameSpec::kTcpFin | FrameSpec::kTcpAck), kSec + 5);
  EXPECT_EQ(sink_.seen.size(), 2u) << "the FIN's own data is read first";
  EXPECT_EQ(follower.connections(), 1u);
  feed(c.Server(Response(4)), kSec + 3 + 600);
  EXPECT_EQ(follower.counters().not_acted_on[tov::Reason::ConnectionExpired], 1u);
  EXPECT_EQ(follower.connections(), 1u) << "c came back mid-stream with the server's data";
  feed(c.Client({}, FrameSpec::kTcpRst), kSec + 3 + 601);
  EXPECT_EQ(follower.connections(), 0u);

  using Reason = tov::ConnectionEndReason;
  struct End {
    Reason reason;
    std::uint16_t client_port;
    std::int64_t sec;
    bool operator==(const End&) const = default;
  };
  std::vector<End> ends;
  for (const auto& e : sink_.ends) ends.push_back({e.reason, e.meta.client_port, e.meta.time.sec});
  const std::vector<End> expected = {{Reason::Evicted, 2, kSec + 3},
                                     {Reason::Fin, 1, kSec + 5},
                                     {Reason::Idle, 3, kSec + 3 + 600},
                                     {Reason::Reset, 3, kSec + 3 + 601}};
  EXPECT_EQ(ends, expected);
}

}  // namespace

}  // namespace tov
