// Writes the fuzz targets' seed inputs, one file each, into folders of the
// folder named on the command line, one per target:
//   frame/         conversations that carry every command the program acts
//                  on, compounds, messages cut over segments, segments resent
//                  and out of order, SMB1 and encrypted messages, single raw
//                  frames, a conversation in each link type, and the SMB
//                  connections of the captures named after the folder
//                  (their payloads as segments of the inputs' connection);
//   frame_decode/  the captures' frames a few at a time, and fragments of
//                  IPv4 and IPv6 frames out of order;
//   smb2_stream/   each direction of the captures' SMB connections;
//   ntlmssp/       the security buffers of the captures' SESSION_SETUP
//                  requests.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/byte_reader.h"
#include "fuzz/frame_input.h"
#include "smb2/message_framer.h"
#include "support/frame_builder.h"

namespace {

using tov::test::Bytes;
using tov::test::FrameSpec;
using tov::test::FromServer;

struct Record {
  std::uint8_t control;
  Bytes bytes;
};

Bytes Message(const FrameSpec& spec) { return tov::test::Netbios(tov::test::Smb2Bytes(spec)); }

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The handshake, then the records.
void Write(const std::string& dir, const std::string& name, std::uint8_t level, std::vector<Record> records) {
  using namespace tov::fuzz;
  std::vector<Record> all = {{kSyn << 1, {}}, {kFromServer | kSynAck << 1, {}}, {kBareAck << 1, {}}};
  all.insert(all.end(), records.begin(), records.end());
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(level));
  for (const Record& r : all) {
    out.put(static_cast<char>(r.control));
    out.put(static_cast<char>(r.bytes.size() & 0xFF));
    out.put(static_cast<char>(r.bytes.size() >> 8));
    out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
  }
}

// An IPv6 conversation as raw frames: its handshake, a request behind
// extension headers and a VLAN tag, and one in fragments, the last first.
std::vector<Record> Ipv6Records(const Bytes& create) {
  using namespace tov::fuzz;
  tov::test::Conversation conv({.src_ip = "fd00::2", .dst_ip = tov::test::Ip(kServer6)});
  std::vector<Record> records;
  for (const Bytes& f : conv.Handshake()) records.push_back({kRawFrame, f});
  tov::test::Conversation tagged({.src_ip = "fd00::2", .dst_ip = tov::test::Ip(kServer6),
                                .ip6_extensions = {{0}, {60, 1}, {43}}, .vlans = {7}});
  tagged.client_seq = conv.client_seq;
  tagged.server_seq = conv.server_seq;
  records.push_back({kRawFrame, tagged.Client(create)});
  conv.client_seq = tagged.client_seq;
  std::vector<Bytes> pieces = tov::test::Fragments(conv.Client(create), 48);
  std::reverse(pieces.begin(), pieces.end());
  for (const Bytes& f : pieces) records.push_back({kRawFrame, f});
  return records;
}

// What the captures give: their frames, and the payload of each direction
// of each SMB connection in capture order.
struct Capture {
  std::vector<Bytes> frames;
  // (client address and port, from the server) -> the stream's bytes
  std::map<std::tuple<std::string, std::uint16_t, bool>, Bytes> streams;
  // The same as records of the inputs' one connection.
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Record>> records;
};

constexpr std::uint16_t kSmbPort = 445;
constexpr std::size_t kMaxRecords = 48;

void AddFrame(tov::LinkType link, const Bytes& frame, Capture& capture) {
  capture.frames.push_back(frame);
  tov::IpPacket ip;
  tov::TcpSegment seg;
  if (tov::DecodeFrameIp(link, tov::ByteReader(frame), ip) != tov::DecodeResult::Ok || ip.fragment() ||
      tov::DecodeTcp(ip.payload, ip.payload_len, seg) != tov::DecodeResult::Ok || seg.payload.empty()) {
    return;
  }
  const bool from_server = seg.source_port == kSmbPort;
  if (!from_server && seg.destination_port != kSmbPort) return;
  const std::string client = tov::AddressText(from_server ? ip.destination : ip.source);
  const std::uint16_t port = from_server ? seg.destination_port : seg.source_port;
  Bytes& stream = capture.streams[{client, port, from_server}];
  stream.insert(stream.end(), seg.payload.begin(), seg.payload.end());
  auto& records = capture.records[{client, port}];
  if (records.size() < kMaxRecords) {
    records.push_back({from_server ? tov::fuzz::kFromServer : std::uint8_t{0}, Bytes(seg.payload.begin(), seg.payload.end())});
  }
}

bool ReadCapture(const std::string& path, Capture& capture) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  if (pcap == nullptr) {
    std::fprintf(stderr, "%s\n", error);
    return false;
  }
  const auto link = tov::LinkTypeOf(pcap_datalink(pcap));
  pcap_pkthdr* header = nullptr;
  const std::uint8_t* bytes = nullptr;
  while (link && pcap_next_ex(pcap, &header, &bytes) == 1) AddFrame(*link, Bytes(bytes, bytes + header->caplen), capture);
  pcap_close(pcap);
  return link.has_value();
}

// Frames four at a time, as the frame decoding target reads them (the
// captures are Ethernet, link index 0).
void WriteFrameGroups(const std::string& dir, const std::string& name, const std::vector<Bytes>& frames) {
  constexpr std::size_t kGroup = 4;
  for (std::size_t first = 0; first < frames.size(); first += kGroup) {
    Bytes input = {0};
    for (std::size_t i = first; i < std::min(first + kGroup, frames.size()); ++i) {
      input.push_back(static_cast<std::uint8_t>(frames[i].size() & 0xFF));
      input.push_back(static_cast<std::uint8_t>(frames[i].size() >> 8));
      input.insert(input.end(), frames[i].begin(), frames[i].end());
    }
    WriteFile(dir + "/" + name + "-" + std::to_string(first), input);
  }
}

// A request in fragments, the last first, in each family; the step byte
// lets the clock stand.
void WriteFragments(const std::string& dir, const Bytes& create) {
  using namespace tov::fuzz;
  const std::pair<const char*, tov::IpAddress> families[] = {{"v4", kClientAddress}, {"v6", kClient6}};
  for (const auto& [name, client] : families) {
    const Bytes frame = tov::test::BuildFrame(
        {.src_ip = client, .dst_ip = client.v6() ? kServer6 : kServer, .payload = create});
    std::vector<Bytes> pieces = tov::test::Fragments(frame, 48);
    std::reverse(pieces.begin(), pieces.end());
    WriteFrameGroups(dir, std::string("fragments-") + name, pieces);
  }
}

// The SESSION_SETUP requests' security buffers ([MS-SMB2] 2.2.5: offset from
// the header and length at body offsets 12 and 14).
class SecurityBuffers final : public tov::FramerOutput {
 public:
  explicit SecurityBuffers(const std::string& dir) : dir_(dir) {}
  void Member(std::span<const std::uint8_t> bytes, std::uint32_t, tov::MessageProtocol protocol) override {
    constexpr std::size_t kSessionSetup = 1;
    constexpr std::size_t kBody = 64;
    const tov::ByteReader message(bytes);
    const auto offset = message.le16(kBody + 12);
    const auto length = message.le16(kBody + 14);
    if (protocol != tov::MessageProtocol::Smb2 || message.le16(12) != kSessionSetup || !offset || !length) return;
    if (const auto buffer = message.bytes(*offset, *length)) {
      WriteFile(dir_ + "/security-buffer-" + std::to_string(count_++), Bytes(buffer->begin(), buffer->end()));
    }
  }
  void FramingLost() override {}
  void DroppedForMemory() override {}

 private:
  std::string dir_;
  int count_ = 0;
};

void WriteCaptureSeeds(const std::string& dir, const std::string& path) {
  Capture capture;
  if (!ReadCapture(path, capture)) return;
  const std::string name = std::filesystem::path(path).stem();
  WriteFrameGroups(dir + "/frame_decode", name, capture.frames);
  int n = 0;
  for (const auto& [key, records] : capture.records) {
    Write(dir + "/frame", name + "-" + std::to_string(n++), 0, records);
  }
  n = 0;
  tov::FramerBuffers buffers(tov::SmbStreamReaders().max_message_keep, 64u << 20);
  SecurityBuffers security_buffers(dir + "/ntlmssp");
  for (const auto& [key, stream] : capture.streams) {
    const bool from_server = std::get<2>(key);
    constexpr std::uint8_t kSynced = 2;
    Bytes input = {static_cast<std::uint8_t>((from_server ? 1 : 0) | kSynced)};
    input.insert(input.end(), stream.begin(), stream.end());
    WriteFile(dir + "/smb2_stream/" + name + "-" + std::to_string(n++), input);
    if (from_server) continue;
    auto framer = tov::MakeMessageFramer(tov::Direction::ClientToServer, true);
    framer->Consume(stream, buffers, security_buffers);
    framer->Release(buffers);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tov::fuzz;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CAPTURE...]\n", argv[0]);
    return 1;
  }
  const std::string root = argv[1];
  for (const char* target : {"frame", "frame_decode", "smb2_stream", "ntlmssp"}) {
    std::filesystem::create_directories(root + "/" + target);
  }
  const std::string dir = root + "/frame";
  const Bytes tc = Message({.command = 3, .session_id = 1, .body = tov::test::TreeConnectRequestBody(u"\\\\srv\\share")});
  const Bytes tc_response = Message(FromServer({.command = 3, .tree_id = 5, .session_id = 1, .body = tov::test::TreeConnectResponseBody()}));
  const Bytes create = Message({.command = 5, .tree_id = 5, .session_id = 1, .body = tov::test::CreateRequestBody(u"dir\\file.txt")});
  const Bytes rename = Message({.command = 0x11, .tree_id = 5, .session_id = 1, .body = tov::test::SetInfoRenameBody(u"dir\\new.txt")});
  const Bytes compound = tov::test::Netbios(tov::test::Compound(
      {tov::test::Smb2Bytes({.command = 5, .tree_id = 5, .session_id = 1, .body = tov::test::CreateRequestBody(u"a.txt")}),
       tov::test::Smb2Bytes({.command = 0x11, .tree_id = 0xFFFFFFFF, .session_id = ~0ull,
                           .body = tov::test::SetInfoRenameBody(u"b.txt"), .smb2_flags = 4}),
       tov::test::Smb2Bytes({.command = 6, .tree_id = 0xFFFFFFFF, .session_id = ~0ull, .body = Bytes(24, 0), .smb2_flags = 4})}));
  const Bytes smb1 = Message({.protocol = {0xFF, 'S', 'M', 'B'}});
  Bytes sealed{0xFD, 'S', 'M', 'B'};
  sealed.resize(52 + 32, 0x11);
  const Bytes half(create.begin(), create.begin() + 40);
  const Bytes rest(create.begin() + 40, create.end());

  Write(dir, "tree-connect", 4, {{0, tc}, {kFromServer, tc_response}});
  Write(dir, "create-and-rename", 4, {{0, tc}, {kFromServer, tc_response}, {0, create}, {0, rename}});
  Write(dir, "compound", 3, {{0, tc}, {kFromServer, tc_response}, {0, compound}});
  Write(dir, "split-create", 5, {{0, tc}, {kFromServer, tc_response}, {0, half}, {0, rest}});
  Write(dir, "resent", 4, {{0, create}, {kResend, create}, {kFromServer, Message(FromServer({.command = 5, .body = Bytes(88, 0)}))}});
  Write(dir, "session-setup", 5, {{0, Message({.command = 1})}, {kFromServer, Message(FromServer({.command = 1}))}});
  Write(dir, "logoff", 3, {{0, Message({.command = 4})}, {0, Message({.command = 2})}, {kFin << 1, {}}});
  Write(dir, "smb1-and-sealed", 4, {{0, smb1}, {kFromServer, smb1}, {0, tov::test::Netbios(sealed)}});
  Write(dir, "vlan-and-far-time", 5, {{kVlan, create}, {kFarTime, create}});
  Write(dir, "raw-frame", 5, {{kRawFrame, tov::test::BuildFrame({.ihl = 7, .tcp_words = 8, .command = 5})}});
  Write(dir, "ipv6-raw-frames", 5, Ipv6Records(create));
  // The conversation in each other link type, with a raw frame of it.
  for (std::size_t link = 1; link < kLinkTypes.size(); ++link) {
    const int link_type = kLinkTypes[link];
    const bool v6 = link_type == DLT_IPV6;
    const Bytes raw = tov::test::BuildFrame({.src_ip = v6 ? kClient6 : kClientAddress,
                                           .dst_ip = v6 ? kServer6 : kServer,
                                           .command = 5,
                                           .link_type = link_type});
    Write(dir, "link-type-" + std::to_string(link_type), static_cast<std::uint8_t>(link << kLinkShift | 4),
          {{0, tc}, {kFromServer, tc_response}, {kVlan, create}, {kRawFrame, raw}});
  }
  WriteFragments(root + "/frame_decode", create);
  for (int i = 2; i < argc; ++i) WriteCaptureSeeds(root, argv[i]);
  return 0;
}
