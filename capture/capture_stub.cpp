// Placeholder until the capture work lands.
#include "capture/capture.h"
#include "logs/logs.h"

std::optional<int> DeviceSetup(tov::PcapApi&, TOV_Device&) {
  ConsoleWrite("ERROR : Device setup is not available yet.\n");
  TOV_ERR_LOG(Err, "main", "Device setup is not available yet.\n");
  return 1;
}

int CaptureRun(tov::PcapApi&, pcap_t*, const std::uint8_t[4], TOV_RunState&) { return 0; }

void TOV_HandleFrame(const pcap_pkthdr&, const std::uint8_t*, const std::uint8_t[4], TOV_RunState&) {}
