// Adapter selection and the capture run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pcap/pcap.h>

#include "capture/frame_decode.h"
#include "capture/message.h"
#include "capture/pcap_api.h"
#include "capture/tcp_stream.h"

namespace tov {

// Capture handles stay open until their owner lets them go.
struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

// The capture filters: IPv4 TCP, and IPv6 TCP on the SMB ports, untagged
// or, where the framing can carry them, behind one or two VLAN tags.
// libpcap's "tcp" reads only the IPv6 header's own next header, so a packet
// whose first next header is an extension header (hop-by-hop 0, routing 43,
// fragment 44, destination options 60) passes whole and the decoder walks
// it: a fragment past the first holds no port to filter on. "and" and "or"
// bind alike, left to right: every alternative is bracketed.
#define IP4_TCP_FILTER "(ip and tcp)"
#define IP6_SMB_FILTER "(ip6 and (tcp port 445 or tcp port 139 or ip6[6] == 0 or ip6[6] == 43 or ip6[6] == 44 or ip6[6] == 60))"
// Ethernet: libpcap's "ip" alone does not look past a tag, and every "vlan"
// moves the offsets of all that follows it, so the tagged forms nest.
inline constexpr char kEthernetCaptureFilter[] = IP4_TCP_FILTER " or " IP6_SMB_FILTER " or (vlan and (" IP4_TCP_FILTER
                                                 " or " IP6_SMB_FILTER " or (vlan and (" IP4_TCP_FILTER " or " IP6_SMB_FILTER
                                                 "))))";
// Linux cooked: libpcap compiles no "vlan" for it. Live, the kernel takes
// an adapter's tag off before the filter runs, so the untagged forms match;
// libpcap then puts the tag back in front of the protocol, and a saved
// capture holds it there: a tagged frame passes whole for the decoder.
inline constexpr char kCookedCaptureFilter[] = IP4_TCP_FILTER " or " IP6_SMB_FILTER " or ether proto 0x8100 or ether proto 0x88a8";
// Framings without tags: BSD loopback, raw IP and Linux cooked version 2,
// into which libpcap puts no tag back.
inline constexpr char kUntaggedCaptureFilter[] = IP4_TCP_FILTER " or " IP6_SMB_FILTER;
#undef IP6_SMB_FILTER
#undef IP4_TCP_FILTER

const char* CaptureFilterOf(tov::LinkType link);

// "105 (IEEE802_11, 802.11)": libpcap's link type `datalink` with its name
// and description where libpcap knows them.
std::string LinkTypeText(int datalink);

// What the kernel dropped, as libpcap last reported it: read by another
// thread while the capture runs.
struct CaptureLosses {
  std::atomic<std::uint64_t> kernel_dropped{0};
};

// The capture run: reads frames until libpcap reports an end, feeds each to
// the follower and hands every message found to `sink`, in capture order.
// With `losses`, the kernel's drop count is fetched about once a second and
// at the end. After a stop, what the kernel captured before it is still read
// (`read_timeout`: the capture's read time-out). Once `stop` is set no
// further frame is read, but for those a live capture's kernel still holds.
// -1 after a read error, 0 otherwise.
int CaptureRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, tov::MessageSink& sink,
               CaptureLosses* losses = nullptr,
               std::chrono::milliseconds read_timeout = std::chrono::milliseconds(0),
               const std::atomic<bool>* stop = nullptr);

// How a live capture is opened.
struct LiveCaptureSettings {
  int read_timeout_ms = 0;
  int buffer_bytes = 0;             // the kernel's capture buffer
  bpf_u_int32 netmask = 0;          // of the adapter's first address
};

// Why a capture could not be opened.
enum class CaptureOpenFailure : std::uint8_t { Open, UnknownLinkType, Compile, SetFilter };

// An open capture and the framing of its frames.
struct OpenedCapture {
  PcapHandle handle;
  tov::LinkType link = tov::LinkType::Ethernet;
};

// Opens the adapter `name` and filters it with the filter of its link type;
// no handle, with the failure (and libpcap's text in `errbuf`,
// PCAP_ERRBUF_SIZE bytes, or for a link type this program does not read its
// LinkTypeText), when a step fails.
OpenedCapture OpenLive(tov::PcapApi& pcap, const char* name, const LiveCaptureSettings& settings, char* errbuf,
                       CaptureOpenFailure& failure);

// Opens the saved capture `path` filtered like a live one; no handle, with
// a message in `error`, when it cannot be read, has a link type this
// program does not read or the filter cannot be installed.
OpenedCapture OpenSaved(const char* path, std::string& error);

// How many bytes of a saved capture's file have been read; nothing when it
// is not read from a file that can tell (a pipe). Safe beside the thread
// that reads the capture: the C library locks the file for each call.
std::optional<std::uint64_t> SavedCaptureOffset(pcap_t* handle);

}  // namespace tov
