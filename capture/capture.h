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

// Everything done for one captured frame. `bytes` holds header.caplen bytes.
void TOV_HandleFrame(const pcap_pkthdr& header, const std::uint8_t* bytes, const std::uint8_t SelectAddress[4],
                     TOV_RunState& run);
