// Adapter selection, the capture run and the handling of one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <pcap/pcap.h>

#include "capture/pcap_api.h"
#include "tracking/run_state.h"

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

// The capture run: reads frames until libpcap reports an end. -1 after a
// read error, 0 otherwise.
int CaptureRun(tov::PcapApi& pcap, pcap_t* handle, const std::uint8_t SelectAddress[4], TOV_RunState& run);

// What became of one frame: the reason it was dropped, or where it went.
enum class FrameOutcome : std::uint8_t {
  NoEndpoints,          // too short to hold the IPv4 addresses and TCP ports
  BadHeaderLength,      // IHL or TCP data offset below 5
  TooShort,             // cannot hold the NetBIOS header and a whole SMB2 header
  NeitherDirection,     // neither sent from nor sent to SelectAddress
  NotSmb2,              // no protocol identifier at the header position
  Smb1,                 // the SMB1 identifier there
  NoSession,            // SMB2, but the client has no session in the snapshot
  NoHandler,            // SMB2 with a session; nothing acts on this command
  SessionSetupTrace,    // SESSION_SETUP, traced only
  CreateResponseTrace,  // CREATE response, traced only
  TreeConnectRequest,   // handed to the handler of that name
  TreeConnectResponse,
  CreateSetInfoRequest,
  TreeDisconnectRequest,
  LogoffRequest,
};

// Everything done for one captured frame. `bytes` holds header.caplen bytes;
// nothing past them is read, whatever the frame says about itself.
FrameOutcome TOV_HandleFrame(const pcap_pkthdr& header, const std::uint8_t* bytes,
                             const std::uint8_t SelectAddress[4], TOV_RunState& run);

// Writes the 4 bytes of `in` (network order, first octet at the lowest
// address) as dotted decimal into the next of 12 static buffers, copies them
// to `out` when given, and returns that buffer: it stays valid for the next
// 11 calls.
const char* TOViptos(std::uint32_t in, std::uint8_t* out);
