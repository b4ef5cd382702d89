// Builds captured frames byte by byte: Ethernet II, IPv4, TCP, the NetBIOS
// session header and an SMB2 header with a body. Every knob defaults to a
// well-formed client request; tests turn one knob to make an edge case.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tovtest {

using Bytes = std::vector<std::uint8_t>;

struct FrameSpec {
  std::array<std::uint8_t, 4> src_ip{10, 0, 0, 2};
  std::array<std::uint8_t, 4> dst_ip{10, 0, 0, 1};
  std::uint16_t src_port = 50000;
  std::uint16_t dst_port = 445;
  int ihl = 5;                     // IPv4 header length in words
  int tcp_words = 5;               // TCP data offset in words
  std::array<std::uint8_t, 4> protocol{0xFE, 'S', 'M', 'B'};
  std::uint16_t command = 0;
  std::uint32_t process_id = 0xFEFF;
  std::uint32_t tree_id = 0;
  std::uint64_t session_id = 0;
  bool response = false;           // sets the server-to-client flag
  Bytes body;                      // the SMB2 body after the 64-byte header
};

// The whole frame.
Bytes BuildFrame(const FrameSpec& spec);

// Little-endian helpers for bodies.
void PutLe16(Bytes& b, std::size_t off, std::uint16_t v);
void PutLe32(Bytes& b, std::size_t off, std::uint32_t v);
Bytes Utf16Le(const std::u16string& s);

// Bodies of the requests and responses the tracker reads.
Bytes TreeConnectRequestBody(const std::u16string& path);
Bytes TreeConnectResponseBody();
Bytes CreateRequestBody(const std::u16string& name);
Bytes SetInfoRenameBody(const std::u16string& new_name, std::uint8_t info_type = 1, std::uint8_t info_class = 10);

// A capture header for a frame of `bytes`, captured in full at `sec`.`usec`.
pcap_pkthdr CaptureHeader(const Bytes& bytes, std::int64_t sec, std::int32_t usec);

// Writes frames to a pcap file with libpcap's own dump functions.
void WritePcap(const std::string& path, const std::vector<std::pair<pcap_pkthdr, Bytes>>& frames,
               int link_type = DLT_EN10MB);

// The same frame sent the other way: addresses and ports swapped, and the
// server-to-client flag set.
FrameSpec FromServer(FrameSpec spec);

}  // namespace tovtest
