// Menu choice 1: list the adapters, take a number, keep the adapter's
// addresses (every adapter's for "any") and open a capture filtered to IPv4
// and IPv6 TCP.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/capture.h"
#include "common/address_text.h"

namespace tov {

// What a successful device setup hands to main.
struct CaptureDevice {
  PcapHandle Handle;
  tov::LinkType Link = tov::LinkType::Ethernet;  // of the capture's frames
  std::uint8_t SelectAddress[4] = {0, 0, 0, 0};  // network byte order
  // Every address of the chosen adapter, IPv4 and IPv6 (of every adapter
  // for "any"): the frames to and from any of them are the server's.
  std::vector<tov::IpAddress> ServerAddresses;
  char Description[512] = "";                   // copy of the adapter's description
  bool HasDescription = false;
};

// Nothing on success (device filled); otherwise the failure has been
// reported (and the key waited for where that applies) and the value is the
// program's exit status.
[[nodiscard]] std::optional<int> DeviceSetup(tov::PcapApi& pcap, CaptureDevice& device);

// Writes the 4 bytes of `in` (network order, first octet at the lowest
// address) as dotted decimal into the next of 12 static buffers, copies them
// to `out` when given, and returns that buffer: it stays valid for the next
// 11 calls.
const char* TOViptos(std::uint32_t in, std::uint8_t* out);

}  // namespace tov
