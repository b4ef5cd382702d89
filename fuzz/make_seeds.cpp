// Writes the fuzz target's seed inputs, one file each, into the folder named
// on the command line: conversations that carry every command the program
// acts on, compounds, messages cut over segments, segments resent and out
// of order, SMB1 and encrypted messages, single raw frames, and a
// conversation in each link type.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/frame_input.h"
#include "support/frame_builder.h"

namespace {

using tovtest::Bytes;
using tovtest::FrameSpec;
using tovtest::FromServer;

struct Record {
  std::uint8_t control;
  Bytes bytes;
};

Bytes Message(const FrameSpec& spec) { return tovtest::Netbios(tovtest::Smb2Bytes(spec)); }

// The handshake, then the records.
void Write(const std::string& dir, const std::string& name, std::uint8_t level, std::vector<Record> records) {
  using namespace tovfuzz;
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
  using namespace tovfuzz;
  tovtest::Conversation conv({.src_ip = "fd00::2", .dst_ip = tovtest::Ip(kServer6)});
  std::vector<Record> records;
  for (const Bytes& f : conv.Handshake()) records.push_back({kRawFrame, f});
  tovtest::Conversation tagged({.src_ip = "fd00::2", .dst_ip = tovtest::Ip(kServer6),
                                .ip6_extensions = {{0}, {60, 1}, {43}}, .vlans = {7}});
  tagged.client_seq = conv.client_seq;
  tagged.server_seq = conv.server_seq;
  records.push_back({kRawFrame, tagged.Client(create)});
  conv.client_seq = tagged.client_seq;
  std::vector<Bytes> pieces = tovtest::Fragments(conv.Client(create), 48);
  std::reverse(pieces.begin(), pieces.end());
  for (const Bytes& f : pieces) records.push_back({kRawFrame, f});
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovfuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 1;
  }
  const std::string dir = argv[1];
  const Bytes tc = Message({.command = 3, .session_id = 1, .body = tovtest::TreeConnectRequestBody(u"\\\\srv\\share")});
  const Bytes tc_response = Message(FromServer({.command = 3, .tree_id = 5, .session_id = 1, .body = tovtest::TreeConnectResponseBody()}));
  const Bytes create = Message({.command = 5, .tree_id = 5, .session_id = 1, .body = tovtest::CreateRequestBody(u"dir\\file.txt")});
  const Bytes rename = Message({.command = 0x11, .tree_id = 5, .session_id = 1, .body = tovtest::SetInfoRenameBody(u"dir\\new.txt")});
  const Bytes compound = tovtest::Netbios(tovtest::Compound(
      {tovtest::Smb2Bytes({.command = 5, .tree_id = 5, .session_id = 1, .body = tovtest::CreateRequestBody(u"a.txt")}),
       tovtest::Smb2Bytes({.command = 0x11, .tree_id = 0xFFFFFFFF, .session_id = ~0ull,
                           .body = tovtest::SetInfoRenameBody(u"b.txt"), .smb2_flags = 4}),
       tovtest::Smb2Bytes({.command = 6, .tree_id = 0xFFFFFFFF, .session_id = ~0ull, .body = Bytes(24, 0), .smb2_flags = 4})}));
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
  Write(dir, "smb1-and-sealed", 4, {{0, smb1}, {kFromServer, smb1}, {0, tovtest::Netbios(sealed)}});
  Write(dir, "vlan-and-far-time", 5, {{kVlan, create}, {kFarTime, create}});
  Write(dir, "raw-frame", 5, {{kRawFrame, tovtest::BuildFrame({.ihl = 7, .tcp_words = 8, .command = 5})}});
  Write(dir, "ipv6-raw-frames", 5, Ipv6Records(create));
  // The conversation in each other link type, with a raw frame of it.
  for (std::size_t link = 1; link < kLinkTypes.size(); ++link) {
    const int link_type = kLinkTypes[link];
    const bool v6 = link_type == DLT_IPV6;
    const Bytes raw = tovtest::BuildFrame({.src_ip = v6 ? kClient6 : kClientAddress,
                                           .dst_ip = v6 ? kServer6 : kServer,
                                           .command = 5,
                                           .link_type = link_type});
    Write(dir, "link-type-" + std::to_string(link_type), static_cast<std::uint8_t>(link << kLinkShift | 4),
          {{0, tc}, {kFromServer, tc_response}, {kVlan, create}, {kRawFrame, raw}});
  }
  return 0;
}
