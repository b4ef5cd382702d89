// How a fuzz input drives the capture, shared by the fuzz target and the
// test that replays the inputs kept from it. The first byte picks the link
// type of the capture with its top 3 bits (an index into kLinkTypes:
// Ethernet for 0) and the trace level with the rest: 0 to 5 for its own
// value, 0 for any larger one, so that most inputs spend their time on the
// frames rather than on writing traces. The rest is a sequence of records,
// each one frame:
//
//   [control] [length, 16 bits little-endian] [length bytes]
//
// control bit 7: the bytes are a whole captured frame of the capture's link
// type, as they are (IPv4 or IPv6: the server has an address of each
// family);
// otherwise they are the TCP payload of a segment of the one connection
// between the client and the server, and
//   bit 0     sent by the server (else by the client)
//   bits 1-3  the TCP flags: data, SYN, SYN-ACK, FIN, RST, bare ACK
//   bit 4     one VLAN tag in front of IP, where the link type carries tags
//   bit 5     sent again from the sequence number of its own length before
//   bit 6     the capture time jumps far ahead, past what calendars show
// Each record moves the capture time on, with microseconds that may pass a
// second. Every input starts from the state of a fresh run and runs no
// program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "app/options.h"
#include "capture/tcp_stream.h"
#include "fuzz/link_types.h"
#include "platform/samba_shares.h"
#include "server/state_source.h"
#include "smb2/message_framer.h"
#include "support/frame_builder.h"
#include "tracking/tracking.h"

namespace tov::fuzz {

// The server the inputs talk to, and the one client that has a session.
inline constexpr tov::IpAddress kServer = tov::IpAddress::V4({10, 0, 0, 1});
inline constexpr tov::IpAddress kClientAddress = tov::IpAddress::V4({10, 0, 0, 2});
inline constexpr char kClient[] = "10.0.0.2";
// The server's IPv6 address, which raw frames and a capture of IPv6 alone
// use, and the client's there.
inline const tov::IpAddress kServer6 = *tov::ParseAddress("fd00::1");
inline const tov::IpAddress kClient6 = *tov::ParseAddress("fd00::2");
inline constexpr int kLinkShift = 5;
static_assert(kLinkTypes.size() == 1u << (8 - kLinkShift), "every top-bits value picks a link type");
inline constexpr std::int64_t kCaptureSecond = 1700000000;
inline constexpr std::uint32_t kClientIsn = 1000;
inline constexpr std::uint32_t kServerIsn = 5000;

inline constexpr std::uint8_t kRawFrame = 0x80;
inline constexpr std::uint8_t kFromServer = 0x01;
inline constexpr std::uint8_t kVlan = 0x10;
inline constexpr std::uint8_t kResend = 0x20;
inline constexpr std::uint8_t kFarTime = 0x40;
enum FlagsCode : std::uint8_t { kData, kSyn, kSynAck, kFin, kRst, kBareAck };

inline void AddClientSession(tov::RowTableSource& source) {
  tov::StateRow row;
  row.Set("SessionId", "1");
  row.Set("ClientComputerName", kClient);
  row.Set("ClientUserName", "fuzz");
  source.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
}

// The record's TCP flags and whether they take a sequence number.
inline std::uint8_t TcpFlags(std::uint8_t code) {
  using tov::test::FrameSpec;
  switch (code) {
    case kSyn:
      return FrameSpec::kTcpSyn;
    case kSynAck:
      return FrameSpec::kTcpSyn | FrameSpec::kTcpAck;
    case kFin:
      return FrameSpec::kTcpFin | FrameSpec::kTcpAck;
    case kRst:
      return FrameSpec::kTcpRst;
    case kBareAck:
      return FrameSpec::kTcpAck;
    default:
      return FrameSpec::kTcpPshAck;
  }
}

class FuzzConnection {
 public:
  explicit FuzzConnection(int link_type)
      : link_type_(link_type),
        server_(link_type == DLT_IPV6 ? kServer6 : kServer),
        client_(link_type == DLT_IPV6 ? kClient6 : kClientAddress) {}

  // The frame of one record; moves the sender's sequence number on.
  tov::test::Bytes Segment(std::uint8_t control, std::span<const std::uint8_t> payload) {
    const bool from_server = (control & kFromServer) != 0;
    tov::test::FrameSpec spec;
    spec.link_type = link_type_;
    spec.src_ip = from_server ? server_ : client_;
    spec.dst_ip = from_server ? client_ : server_;
    spec.src_port = from_server ? 445 : 50000;
    spec.dst_port = from_server ? 50000 : 445;
    spec.tcp_flags = TcpFlags((control >> 1) & 0x07);
    if ((control & kVlan) != 0) spec.vlans = {5};
    std::uint32_t& seq = from_server ? server_seq_ : client_seq_;
    if ((control & kResend) != 0) seq -= static_cast<std::uint32_t>(payload.size());
    spec.seq = seq;
    spec.ack = from_server ? client_seq_ : server_seq_;
    spec.payload.emplace(payload.begin(), payload.end());
    seq += static_cast<std::uint32_t>(payload.size()) + ((spec.tcp_flags & tov::test::FrameSpec::kTcpSyn) ? 1 : 0);
    return tov::test::BuildFrame(spec);
  }

 private:
  int link_type_;
  tov::IpAddress server_;
  tov::IpAddress client_;
  std::uint32_t client_seq_ = kClientIsn - 1;
  std::uint32_t server_seq_ = kServerIsn - 1;
};

// What every input runs through, built once: each input starts from the
// state a fresh run has, without the cost of building its tables and
// buffers again. The reset comes at the end of each input, so that an input
// frees what it allocated and libFuzzer's leak check is not set off by
// memory the next input would have freed.
class FuzzRun {
 public:
  FuzzRun() : sink_(run_) {
    for (const int link_type : kLinkTypes) {
      followers_.emplace_back(tov::FollowerSettings{.link = *tov::LinkTypeOf(link_type), .servers = {kServer, kServer6}},
                              tov::SmbStreamReaders());
    }
    AddClientSession(source_);
    allocated_ = AllocateRunState(run_, source_, 64, 64, 64);
  }
  // False when the tables cannot be had.
  bool allocated() const { return allocated_; }
  // A frame of the capture of link type kLinkTypes[link].
  void Feed(std::size_t link, const pcap_pkthdr& header, const std::uint8_t* frame) {
    followers_[link].Feed(header, frame, sink_);
  }
  // Back to the state of a fresh run, letting go of what the input made.
  void Reset(std::size_t link) {
    ResetRunState(run_);
    followers_[link].Reset();
  }

 private:
  tov::RowTableSource source_;
  RunState run_;
  bool allocated_ = false;
  std::deque<tov::StreamFollower> followers_;  // one for each link type
  DispatchSink sink_;
};

// Hands each record's frame of an input, past its first byte, to
// `feed(header, frame)`, the frames built for the capture of link type
// kLinkTypes[link].
template <typename Feed>
void ForEachFrame(std::size_t link, const std::uint8_t* data, std::size_t size, Feed feed) {
  FuzzConnection connection(kLinkTypes[link]);
  pcap_pkthdr header{};
  header.ts.tv_sec = kCaptureSecond;
  constexpr std::size_t kRecordHead = 3;
  for (std::size_t at = 1; size - at >= kRecordHead;) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - kRecordHead);
    const std::span<const std::uint8_t> bytes(data + at + kRecordHead, length);
    at += kRecordHead + length;
    header.ts.tv_usec = (header.ts.tv_usec + 250000 + static_cast<suseconds_t>(length)) % 2500000;
    if ((control & kFarTime) != 0) header.ts.tv_sec += std::int64_t{1} << 34;
    // A raw frame is copied to a buffer of its own size, so that a read past
    // its end meets the sanitizer rather than the input's next record.
    const tov::test::Bytes frame = (control & kRawFrame) != 0 ? tov::test::Bytes(bytes.begin(), bytes.end())
                                                             : connection.Segment(control, bytes);
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    feed(header, frame.data());
  }
}

// The capture link of an input: the top bits of its first byte.
inline std::size_t LinkOf(const std::uint8_t* data) { return data[0] >> kLinkShift; }

inline void HandleFuzzInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  constexpr std::uint8_t kMaxTraceLevel = 5;
  constexpr std::uint8_t kTraceBits = (1u << kLinkShift) - 1;
  const std::size_t link = LinkOf(data);
  const std::uint8_t trace_level = data[0] & kTraceBits;
  tov::logs::SetTraceLevel(trace_level <= kMaxTraceLevel ? trace_level : 0);
  // Share folders of network paths would come from testparm: nothing runs.
  tov::platform::SetSambaShareTools("/nonexistent/testparm", "");
  static FuzzRun* const fuzz_run = new FuzzRun;  // lives as long as the fuzzer
  if (!fuzz_run->allocated()) return;
  ForEachFrame(link, data, size,
               [&](const pcap_pkthdr& header, const std::uint8_t* frame) { fuzz_run->Feed(link, header, frame); });
  fuzz_run->Reset(link);
}

}  // namespace tov::fuzz
