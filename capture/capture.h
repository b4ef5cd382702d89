// Adapter selection and the capture run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <pcap/pcap.h>

#include "capture/pcap_api.h"
#include "capture/smb2_message.h"
#include "capture/tcp_stream.h"

// Capture handles stay open until their owner lets them go.
struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// What a successful device setup hands to main.
struct TOV_Device {
  PcapHandle Handle;
  std::uint8_t SelectAddress[4] = {0, 0, 0, 0};  // network byte order
  char Description[512] = "";                   // copy of the adapter's description
  bool HasDescription = false;
};

// Menu choice 1. Nothing on success (device filled); otherwise the failure
// has been reported (and the key waited for where that applies) and the
// value is the program's exit status.
[[nodiscard]] std::optional<int> DeviceSetup(tov::PcapApi& pcap, TOV_Device& device);

// The capture filter: IPv4 TCP, untagged or behind one or two VLAN tags.
// libpcap's "ip" alone does not look past a tag, and every "vlan" moves the
// offsets of all that follows it, so the tagged forms nest.
inline constexpr char kCaptureFilter[] = "ip and tcp or (vlan and (ip and tcp or (vlan and ip and tcp)))";

// What the kernel dropped, as libpcap last reported it: read by another
// thread while the capture runs.
struct TOV_CaptureLosses {
  std::atomic<std::uint64_t> kernel_dropped{0};
};

// The capture run: reads frames until libpcap reports an end, feeds each to
// the follower and hands every message found to `sink`, in capture order.
// With `losses`, the kernel's drop count is fetched about once a second and
// at the end. After a stop, what the kernel captured before it is still read
// (`read_timeout`: the capture's read time-out). -1 after a read error, 0
// otherwise.
int CaptureRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, tov::MessageSink& sink,
               TOV_CaptureLosses* losses = nullptr,
               std::chrono::milliseconds read_timeout = std::chrono::milliseconds(0));

// Writes the 4 bytes of `in` (network order, first octet at the lowest
// address) as dotted decimal into the next of 12 static buffers, copies them
// to `out` when given, and returns that buffer: it stays valid for the next
// 11 calls.
const char* TOViptos(std::uint32_t in, std::uint8_t* out);
