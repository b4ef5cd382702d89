// Builds captured frames byte by byte: Ethernet II (with VLAN tags) or
// another link type's header, IPv4 or IPv6 (with extension headers), TCP, the NetBIOS session header and an SMB2
// header with a body, or any TCP payload; IP fragments of a frame; and both
// ends of a TCP conversation.
// Every knob defaults to a well-formed client request; tests turn one knob
// to make an edge case.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/address_text.h"

namespace tov {

namespace test {

using Bytes = std::vector<std::uint8_t>;

// An address of either family, written as four numbers ({10, 0, 0, 2}) or
// as text ("fd00::2"); the family picks the IP header a frame gets.
struct Ip {
  Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) : address(tov::IpAddress::V4({a, b, c, d})) {}
  Ip(const char* text) : address(*tov::ParseAddress(text)) {}
  Ip(const tov::IpAddress& a) : address(a) {}
  operator tov::IpAddress() const { return address; }
  bool operator==(const Ip&) const = default;
  tov::IpAddress address;
};

// An IPv6 extension header: its type (hop-by-hop 0, routing 43, destination
// options 60) and its length in 8-byte units past the first 8.
struct Ip6Extension {
  std::uint8_t type;
  std::uint8_t units = 0;
};

struct FrameSpec {
  Ip src_ip{10, 0, 0, 2};
  Ip dst_ip{10, 0, 0, 1};
  std::uint16_t src_port = 50000;
  std::uint16_t dst_port = 445;
  int ihl = 5;                     // IPv4 header length in words
  std::vector<Ip6Extension> ip6_extensions;  // in order, before TCP
  int tcp_words = 5;               // TCP data offset in words
  std::array<std::uint8_t, 4> protocol{0xFE, 'S', 'M', 'B'};
  std::uint16_t command = 0;
  std::uint32_t process_id = 0xFEFF;
  std::uint32_t tree_id = 0;
  std::uint64_t session_id = 0;
  bool response = false;           // sets the server-to-client flag
  Bytes body;                      // the SMB2 body after the 64-byte header
  std::uint32_t smb2_flags = 0;    // further header flags (related operations...)
  std::uint32_t seq = 1;
  std::uint32_t ack = 1;
  std::uint8_t tcp_flags = kTcpPshAck;
  std::uint16_t ip_id = 0;
  std::uint8_t ip_protocol = 6;
  std::vector<std::uint16_t> vlans;  // 802.1Q tag ids in front of IP, outermost first
  std::optional<Bytes> payload;      // the TCP payload as given, in place of NetBIOS + SMB2
  int link_type = DLT_EN10MB;        // the framing, as Reframed gives it

  static constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
  static constexpr std::uint8_t kTcpPshAck = 0x18;
};

// The whole frame.
Bytes BuildFrame(const FrameSpec& spec);

// The SMB2 message these knobs describe (header and body), without its
// NetBIOS header.
Bytes Smb2Bytes(const FrameSpec& spec);
// A NetBIOS session message of `type` around `message`.
Bytes Netbios(const Bytes& message, std::uint8_t type = 0);
// SMB2 messages chained into one compound: each member but the last padded
// to 8 bytes and pointing at the next with NextCommand.
Bytes Compound(std::vector<Bytes> members);

// An Ethernet frame as a capture of `link_type` holds it: Linux cooked
// (DLT_LINUX_SLL) keeps the tags in front of the protocol, as libpcap puts
// them back; every other link type carries the IP packet alone, BSD loopback
// (DLT_NULL) with the family in this host's byte order and AF_INET6 of
// Darwin (30), DLT_LOOP with OpenBSD's (24).
Bytes Reframed(const Bytes& ethernet, int link_type);

// The frame's IP payload cut into fragments of `piece` bytes (a multiple of
// 8), in order; the frame must carry no VLAN tag. An IPv6 frame's extension
// headers stay in every fragment, before a fragment header of id `ip6_id`.
std::vector<Bytes> Fragments(const Bytes& frame, std::size_t piece, std::uint32_t ip6_id = 1);

// Both ends of one TCP connection between the client (the knobs' source)
// and the server (their destination), each end keeping its sequence number.
class Conversation {
 public:
  explicit Conversation(FrameSpec client = {}) : client_(std::move(client)) {}
  std::vector<Bytes> Handshake();  // SYN, SYN-ACK, ACK
  Bytes Client(const Bytes& payload, std::uint8_t flags = FrameSpec::kTcpPshAck);
  Bytes Server(const Bytes& payload, std::uint8_t flags = FrameSpec::kTcpPshAck);
  // A segment at `seq` that does not move the sender's sequence number on.
  Bytes ClientAt(std::uint32_t seq, const Bytes& payload) const;
  std::uint32_t client_seq = 1000;
  std::uint32_t server_seq = 5000;

 private:
  FrameSpec Spec(bool from_server, const Bytes& payload, std::uint8_t flags, std::uint32_t seq) const;
  FrameSpec client_;
};

// Little-endian helpers for bodies.
void PutLe16(Bytes& b, std::size_t off, std::uint16_t v);
void PutLe32(Bytes& b, std::size_t off, std::uint32_t v);
Bytes Utf16Le(const std::u16string& s);

// Bodies of the requests and responses the tracker reads.
Bytes TreeConnectRequestBody(const std::u16string& path);
Bytes TreeConnectResponseBody();
Bytes CreateRequestBody(const std::u16string& name);
Bytes SetInfoRenameBody(const std::u16string& new_name, std::uint8_t info_type = 1, std::uint8_t info_class = 10);
// An NTLMSSP message of `type` (3: AUTHENTICATE) with its payload (domain,
// user, workstation, then the NtChallengeResponse) after the 88-byte fixed
// part, as Windows and smbclient lay it out, answering the challenge with
// `nt_response` (nothing by default): empty names and no answer make the
// anonymous sign-in, an answer longer than 24 bytes an NTLMv2 one.
Bytes NtlmAuthenticate(const std::u16string& domain, const std::u16string& user, bool unicode = true,
                       std::uint32_t type = 3, const Bytes& nt_response = {});
// A SESSION_SETUP request carrying `token` as its security buffer (for
// Kerberos, a token without NTLMSSP), and a response with `session_flags`.
Bytes SessionSetupRequestBody(const Bytes& token);
Bytes SessionSetupResponseBody(std::uint16_t session_flags = 0);

// A capture header for a frame of `bytes`, captured in full at `sec`.`usec`.
pcap_pkthdr CaptureHeader(const Bytes& bytes, std::int64_t sec, std::int32_t usec);

// Writes frames to a pcap file with libpcap's own dump functions.
void WritePcap(const std::string& path, const std::vector<std::pair<pcap_pkthdr, Bytes>>& frames,
               int link_type = DLT_EN10MB);

// The same frame sent the other way: addresses and ports swapped, and the
// server-to-client flag set.
FrameSpec FromServer(FrameSpec spec);

}  // namespace test

}  // namespace tov
