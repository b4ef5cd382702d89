/*
 * Builds byte-exact test input: SMB2 headers and bodies, NetBIOS framing, Ethernet frames with
 * optional VLAN tags, IPv4 or IPv6 with extension headers, and TCP. It also rewraps frames for
 * other link types, splits them into IP fragments and writes pcap files. BuildFrame lays down
 * Ethernet, IP and TCP, then either the given payload or an SMB2 message made from the same
 * FrameSpec, and fixes the IP length last. Conversation keeps both sides' TCP sequence numbers, so
 * successive frames of one connection follow on.
 */
#include "support/frame_builder.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace tov {

namespace test {

// Grows the buffer when needed, zero-filling the gap, so a field can be written past the current
// end.
void PutLe16(Bytes& b, std::size_t off, std::uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = v & 0xFF;
  b[off + 1] = v >> 8;
}

void PutLe32(Bytes& b, std::size_t off, std::uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}

// Each UTF-16 code unit becomes two bytes, low byte first; no terminator is added.
Bytes Utf16Le(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(c & 0xFF);
    out.push_back(c >> 8);
  }
  return out;
}

// The 64-byte header: protocol id at 0, size 64 at 4, command at 12, flags at 16 with bit 0 set
// for a response, process id at 32, tree id at 36, session id low half at 40 and high half at 44.
// Every other header field stays zero, and the body follows.
Bytes Smb2Bytes(const FrameSpec& spec) {
  Bytes h(64, 0);
  for (int i = 0; i < 4; ++i) h[i] = spec.protocol[i];
  PutLe16(h, 4, 64);
  PutLe16(h, 12, spec.command);
  PutLe32(h, 16, (spec.response ? 1 : 0) | spec.smb2_flags);
  PutLe32(h, 32, spec.process_id);
  PutLe32(h, 36, spec.tree_id);
  PutLe32(h, 40, static_cast<std::uint32_t>(spec.session_id));
  PutLe32(h, 44, static_cast<std::uint32_t>(spec.session_id >> 32));
  h.insert(h.end(), spec.body.begin(), spec.body.end());
  return h;
}

// A type byte, then the length as 24 bits big-endian: a 0x012345-byte message gets 01 23 45, and
// bits above 24 are dropped.
Bytes Netbios(const Bytes& message, std::uint8_t type) {
  Bytes f{type, static_cast<std::uint8_t>(message.size() >> 16), static_cast<std::uint8_t>(message.size() >> 8),
          static_cast<std::uint8_t>(message.size())};
  f.insert(f.end(), message.begin(), message.end());
  return f;
}

// Each member except the last is padded with zeros to a multiple of 8 and gets its padded length
// at offset 20; a 70-byte member becomes 72 bytes with 72 written there. The last member is
// appended as given.
Bytes Compound(std::vector<Bytes> members) {
  Bytes out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Bytes& m = members[i];
    if (i + 1 < members.size()) {
      m.resize((m.size() + 7) / 8 * 8, 0);
      PutLe32(m, 20, static_cast<std::uint32_t>(m.size()));
    }
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

namespace {

constexpr std::size_t kIp6Header = 40;

// f must already reach far enough to take every byte the address reports.
void PutAddress(Bytes& f, std::size_t at, const Ip& ip) {
  const auto bytes = ip.address.bytes();
  std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
}

// Only the low 16 bits are written, big-endian.
void PutBe16(Bytes& b, std::size_t off, std::size_t v) {
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}

// A length field below five words is written as asked, over a header of
// the full five words.
void AppendIpv4Header(Bytes& f, const FrameSpec& spec) {
  const std::size_t ip = f.size();
  f.resize(ip + std::max(spec.ihl, 5) * 4, 0);
  // Version 4 in the high nibble, the low four bits of ihl in the low nibble; TTL and checksum
  // stay zero, and the total length is written later by BuildFrame.
  f[ip] = static_cast<std::uint8_t>(0x40 | (spec.ihl & 0x0F));
  PutBe16(f, ip + 4, spec.ip_id);
  f[ip + 9] = spec.ip_protocol;
  PutAddress(f, ip + 12, spec.src_ip);
  PutAddress(f, ip + 16, spec.dst_ip);
}

// The fixed header and the extension headers, each naming the next.
void AppendIpv6Headers(Bytes& f, const FrameSpec& spec) {
  const std::size_t ip = f.size();
  f.resize(ip + kIp6Header, 0);
  f[ip] = 0x60;
  PutAddress(f, ip + 8, spec.src_ip);
  PutAddress(f, ip + 24, spec.dst_ip);
  // Starts at the fixed header's next-header field. Each extension's type goes into the field
  // before it, and the extension's own first byte becomes the next field to fill.
  std::size_t next_at = ip + 6;
  for (const Ip6Extension& e : spec.ip6_extensions) {
    f[next_at] = e.type;
    next_at = f.size();
    // An extension of `units` takes (units+1)*8 bytes: units 0 is 8 bytes, units 2 is 24.
    f.resize(f.size() + (e.units + 1u) * 8, 0);
    f[next_at + 1] = e.units;
  }
  f[next_at] = spec.ip_protocol;
}

// Where the IPv6 extension headers end, and where the last "next header"
// field before that point lies.
std::pair<std::size_t, std::size_t> Ip6ChainEnd(const Bytes& frame, std::size_t ip) {
  // Walks while the current next-header value is one of the three listed extension types, stepping
  // by each header's (length+1)*8. Any other value ends the walk, 44 included.
  std::size_t next_at = ip + 6, at = ip + kIp6Header;
  while (frame[next_at] == 0 || frame[next_at] == 43 || frame[next_at] == 60) {
    next_at = at;
    at += (frame[at + 1] + 1u) * 8;
  }
  return {at, next_at};
}

void AppendBe32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// In this machine's byte order, unlike AppendBe32.
void AppendHostOrder32(Bytes& b, std::uint32_t v) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), bytes, bytes + sizeof v);
}

// Assumes IPv6 right after a 14-byte Ethernet header, with no VLAN tag. Everything up to the end
// of the walked extension chain is repeated in each fragment, and the rest is cut into pieces of
// `piece` bytes.
std::vector<Bytes> Ipv6Fragments(const Bytes& frame, std::size_t piece, std::uint32_t id) {
  constexpr std::size_t ip = 14;
  const auto [unfragmentable, next_at] = Ip6ChainEnd(frame, ip);
  const Bytes payload(frame.begin() + static_cast<std::ptrdiff_t>(unfragmentable), frame.end());
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::size_t n = std::min(piece, payload.size() - at);
    Bytes f(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(unfragmentable));
    // The field that named the payload now names the fragment header, and the fragment header
    // takes over the old value.
    f[next_at] = 44;
    const bool more = at + n < payload.size();
    // Byte 2 gets at>>8 and byte 3 gets at&0xF8 plus the more-fragments bit, which is exact only
    // when at is a multiple of 8, so piece must be one. At 1000 with more to come, the bytes are
    // 03 E9.
    f.insert(f.end(), {frame[next_at], 0, static_cast<std::uint8_t>(at >> 8),
                       static_cast<std::uint8_t>((at & 0xF8) | (more ? 1 : 0)), static_cast<std::uint8_t>(id >> 24),
                       static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                       static_cast<std::uint8_t>(id)});
    f.insert(f.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
             payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    // The payload length counts everything after the fixed 40 bytes: the repeated extensions, the
    // fragment header and the piece.
    PutBe16(f, ip + 4, f.size() - ip - kIp6Header);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Bytes BuildFrame(const FrameSpec& spec) {
  Bytes f(12, 0);
  for (std::uint16_t tag : spec.vlans) {
    f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag & 0xFF)});
  }
  // The IP version follows src_ip alone, so dst_ip must be of the same family.
  const bool v6 = spec.src_ip.address.v6();
  f.insert(f.end(), {static_cast<std::uint8_t>(v6 ? 0x86 : 0x08), static_cast<std::uint8_t>(v6 ? 0xDD : 0x00)});
  const std::size_t ip = f.size();
  if (v6) {
    AppendIpv6Headers(f, spec);
  } else {
    AppendIpv4Header(f, spec);
  }
  const std::size_t tcp = f.size();
  // The header takes tcp_words*4 bytes, at least 20, but the data-offset nibble keeps tcp_words as
  // given, even below 5. Window and checksum stay zero.
  f.resize(tcp + std::max(spec.tcp_words, 5) * 4, 0);
  f[tcp] = spec.src_port >> 8;
  f[tcp + 1] = spec.src_port & 0xFF;
  f[tcp + 2] = spec.dst_port >> 8;
  f[tcp + 3] = spec.dst_port & 0xFF;
  for (int i = 0; i < 4; ++i) {
    f[tcp + 4 + i] = static_cast<std::uint8_t>(spec.seq >> (24 - 8 * i));
    f[tcp + 8 + i] = static_cast<std::uint8_t>(spec.ack >> (24 - 8 * i));
  }
  f[tcp + 12] = static_cast<std::uint8_t>((spec.tcp_words & 0x0F) << 4);
  f[tcp + 13] = spec.tcp_flags;
  for (std::size_t i = tcp + 20; i < f.size(); ++i) f[i] = 0x01;  // TCP options: NOPs

  // Only when payload is unset are the spec's SMB2 fields built into a message and wrapped by
  // Netbios.
  const Bytes payload = spec.payload ? *spec.payload : Netbios(Smb2Bytes(spec));
  f.insert(f.end(), payload.begin(), payload.end());
  // Lengths are set once the payload is in. IPv6 counts everything after the fixed 40 bytes, and
  // IPv4 counts from its own header on: 20 IP, 20 TCP and 100 payload bytes give 140.
  if (v6) {
    PutBe16(f, ip + 4, f.size() - ip - kIp6Header);
  } else {
    PutBe16(f, ip + 2, f.size() - ip);
  }
  return Reframed(f, spec.link_type);
}

// Rewraps an Ethernet frame for link_type. SLL keeps everything from the first EtherType on, VLAN
// tags included. The other types first skip 0x8100 and 0x88A8 tags and keep only what follows the
// innermost EtherType.
Bytes Reframed(const Bytes& ethernet, int link_type) {
  constexpr std::size_t kSourceMac = 6, kMacSize = 6, kTypeAt = 12;
  if (link_type == DLT_EN10MB) return ethernet;
  Bytes f;
  if (link_type == DLT_LINUX_SLL) {
    f = {0, 0, 0, 1, 0, kMacSize};  // to this host, ARPHRD_ETHER, address length
    f.insert(f.end(), ethernet.begin() + kSourceMac, ethernet.begin() + kSourceMac + kMacSize);
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), ethernet.begin() + kTypeAt, ethernet.end());
    return f;
  }
  std::size_t type_at = kTypeAt;
  const auto type = [&] { return ethernet[type_at] << 8 | ethernet[type_at + 1]; };
  while (type() == 0x8100 || type() == 0x88A8) type_at += 4;
  const bool v6 = type() == 0x86DD;
  switch (link_type) {
    case DLT_LINUX_SLL2:
      // The protocol comes first, then a zero reserved word, interface index 1, hardware type 1,
      // packet type 0 and address length 6, then the source MAC padded to 8 bytes.
      f = {ethernet[type_at], ethernet[type_at + 1], 0, 0, 0, 0, 0, 1, 0, 1, 0, kMacSize};
      f.insert(f.end(), ethernet.begin() + kSourceMac, ethernet.begin() + kSourceMac + kMacSize);
      f.insert(f.end(), {0, 0});
      break;
    case DLT_NULL:
      // A four-byte family word chosen by IP version: host order for DLT_NULL, big-endian for
      // DLT_LOOP.
      AppendHostOrder32(f, v6 ? 30 : 2);
      break;
    case DLT_LOOP:
      AppendBe32(f, v6 ? 24 : 2);
      break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      break;
    default:
      throw std::invalid_argument("no framing for link type " + std::to_string(link_type));
  }
  f.insert(f.end(), ethernet.begin() + static_cast<std::ptrdiff_t>(type_at + 2), ethernet.end());
  return f;
}

// Assumes IP right after a 14-byte Ethernet header. An IPv4 fragment repeats the header with total
// length and fragment field rewritten, so all pieces share ip_id and the original checksum; ip6_id
// is used only for IPv6. The offset counts 8-byte units, so pieces before the last need a multiple
// of 8: piece 16 over 40 bytes gives 16, 16 and 8 at units 0, 2 and 4, the first two with the 0x20
// more bit.
std::vector<Bytes> Fragments(const Bytes& frame, std::size_t piece, std::uint32_t ip6_id) {
  constexpr std::size_t ip = 14;
  if (frame[ip] >> 4 == 6) return Ipv6Fragments(frame, piece, ip6_id);
  const std::size_t ip_header = (frame[ip] & 0x0F) * 4u;
  const Bytes payload(frame.begin() + ip + ip_header, frame.end());
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::size_t n = std::min(piece, payload.size() - at);
    Bytes f(frame.begin(), frame.begin() + ip + ip_header);
    f.insert(f.end(), payload.begin() + at, payload.begin() + at + n);
    const std::size_t total = ip_header + n;
    f[ip + 2] = (total >> 8) & 0xFF;
    f[ip + 3] = total & 0xFF;
    const std::size_t units = at / 8;
    const bool more = at + n < payload.size();
    f[ip + 6] = static_cast<std::uint8_t>((more ? 0x20 : 0) | (units >> 8));
    f[ip + 7] = units & 0xFF;
    out.push_back(std::move(f));
  }
  return out;
}

// Starts from the client's spec and swaps the ends for the server side. Ack is always the other
// side's counter. Payload is always set, even when empty, so BuildFrame never builds an SMB2
// message here.
FrameSpec Conversation::Spec(bool from_server, const Bytes& payload, std::uint8_t flags, std::uint32_t seq) const {
  FrameSpec spec = client_;
  if (from_server) {
    std::swap(spec.src_ip, spec.dst_ip);
    std::swap(spec.src_port, spec.dst_port);
  }
  spec.seq = seq;
  spec.ack = from_server ? client_seq : server_seq;
  spec.tcp_flags = flags;
  spec.payload = payload;
  return spec;
}

// SYN and SYN-ACK use seq-1 because a SYN takes one sequence number; the counters name each side's
// first data byte and are not moved here.
std::vector<Bytes> Conversation::Handshake() {
  std::vector<Bytes> frames;
  frames.push_back(BuildFrame(Spec(false, {}, FrameSpec::kTcpSyn, client_seq - 1)));
  FrameSpec syn_ack = Spec(true, {}, FrameSpec::kTcpSyn | FrameSpec::kTcpAck, server_seq - 1);
  frames.push_back(BuildFrame(syn_ack));
  frames.push_back(BuildFrame(Spec(false, {}, FrameSpec::kTcpAck, client_seq)));
  return frames;
}

// Advances the client's counter by the payload length, so the next Client frame follows on.
Bytes Conversation::Client(const Bytes& payload, std::uint8_t flags) {
  const Bytes f = BuildFrame(Spec(false, payload, flags, client_seq));
  client_seq += static_cast<std::uint32_t>(payload.size());
  return f;
}

Bytes Conversation::Server(const Bytes& payload, std::uint8_t flags) {
  const Bytes f = BuildFrame(Spec(true, payload, flags, server_seq));
  server_seq += static_cast<std::uint32_t>(payload.size());
  return f;
}

// Sends at any sequence number without moving the counter.
Bytes Conversation::ClientAt(std::uint32_t seq, const Bytes& payload) const {
  return BuildFrame(Spec(false, payload, FrameSpec::kTcpPshAck, seq));
}

// Size 9, path offset 72 counted from the SMB2 header's start (64-byte header plus 8-byte fixed
// body), then the UTF-16 path's byte length.
Bytes TreeConnectRequestBody(const std::u16string& path) {
  Bytes b(8, 0);
  const Bytes name = Utf16Le(path);
  PutLe16(b, 0, 9);
  PutLe16(b, 4, 64 + 8);
  PutLe16(b, 6, static_cast<std::uint16_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

Bytes TreeConnectResponseBody() {
  Bytes b(16, 0);
  PutLe16(b, 0, 16);
  b[2] = 1;  // disk share
  return b;
}

// Size 57, name offset 120 (64 + 56) at 44 and length at 46. An empty name still gets one zero
// byte, so the body is never shorter than 57 bytes.
Bytes CreateRequestBody(const std::u16string& name) {
  Bytes b(56, 0);
  const Bytes n = Utf16Le(name);
  PutLe16(b, 0, 57);
  PutLe16(b, 44, 64 + 56);
  PutLe16(b, 46, static_cast<std::uint16_t>(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  if (n.empty()) b.push_back(0);
  return b;
}

// An 88-byte fixed part: signature, message type at 8, and at 60 one of two flag words that differ
// only in bit 0, which is set for unicode. Payloads are appended in order: domain, user,
// workstation, then the NT response if one is given. Other descriptors stay zero.
Bytes NtlmAuthenticate(const std::u16string& domain, const std::u16string& user, bool unicode, std::uint32_t type,
                       const Bytes& nt_response) {
  Bytes m(88, 0);
  const Bytes signature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  std::copy(signature.begin(), signature.end(), m.begin());
  PutLe32(m, 8, type);
  PutLe32(m, 60, unicode ? 0xE2088215u : 0xE2088214u);
  // Without unicode, each char16_t is narrowed to one byte, so only 8-bit text survives.
  const auto text = [unicode](const std::u16string& s) {
    if (unicode) return Utf16Le(s);
    return Bytes(s.begin(), s.end());
  };
  const auto add = [&](std::size_t fields_at, const Bytes& payload) {
    PutLe16(m, fields_at, static_cast<std::uint16_t>(payload.size()));
    PutLe16(m, fields_at + 2, static_cast<std::uint16_t>(payload.size()));
    // The offset is the message's current size, where the payload lands: the domain at 88, the
    // user right after it.
    PutLe32(m, fields_at + 4, static_cast<std::uint32_t>(m.size()));
    m.insert(m.end(), payload.begin(), payload.end());
  };
  add(28, text(domain));
  add(36, text(user));
  add(44, text(u"WS1"));
  if (!nt_response.empty()) add(20, nt_response);
  return m;
}

// Size 25, token offset 88 (64 + 24) at 12 and its length at 14.
Bytes SessionSetupRequestBody(const Bytes& token) {
  Bytes b(24, 0);
  PutLe16(b, 0, 25);
  PutLe16(b, 12, 64 + 24);
  PutLe16(b, 14, static_cast<std::uint16_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

Bytes SessionSetupResponseBody(std::uint16_t session_flags) {
  Bytes b(8, 0);
  PutLe16(b, 0, 9);
  PutLe16(b, 2, session_flags);
  return b;
}

// Size 33, buffer at 96 from the header start, that is body offset 32. The buffer holds 20 bytes
// of rename information whose last four (body 48) carry the name length, and then the name.
Bytes SetInfoRenameBody(const std::u16string& new_name, std::uint8_t info_type, std::uint8_t info_class) {
  Bytes b(52, 0);
  const Bytes n = Utf16Le(new_name);
  PutLe16(b, 0, 33);
  b[2] = info_type;
  b[3] = info_class;
  PutLe32(b, 4, static_cast<std::uint32_t>(20 + n.size()));
  PutLe16(b, 8, 64 + 32);
  PutLe32(b, 48, static_cast<std::uint32_t>(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

// Unlike Conversation::Spec, this also marks the SMB2 header as a response.
FrameSpec FromServer(FrameSpec spec) {
  std::swap(spec.src_ip, spec.dst_ip);
  std::swap(spec.src_port, spec.dst_port);
  spec.response = true;
  return spec;
}

pcap_pkthdr CaptureHeader(const Bytes& bytes, std::int64_t sec, std::int32_t usec) {
  pcap_pkthdr h{};
  h.ts.tv_sec = sec;
  h.ts.tv_usec = usec;
  // caplen equals len, so no frame is ever recorded as cut short.
  h.caplen = static_cast<bpf_u_int32>(bytes.size());
  h.len = static_cast<bpf_u_int32>(bytes.size());
  return h;
}

void WritePcap(const std::string& path, const std::vector<std::pair<pcap_pkthdr, Bytes>>& frames, int link_type) {
  // The dead handle only supplies the link type and snaplen for the file header. When the file
  // cannot be opened, the handle is closed before the throw.
  pcap_t* dead = pcap_open_dead(link_type, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  for (const auto& [header, bytes] : frames) {
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

}  // namespace test

}  // namespace tov
