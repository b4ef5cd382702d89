// How a fuzz input drives the handling of one frame, shared by the fuzz
// target and the test that replays the inputs kept from it: the first byte
// picks the trace level, the rest is the captured frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/options.h"
#include "capture/capture.h"
#include "server/state_source.h"

namespace tovfuzz {

// The server the inputs talk to, and the one client that has a session.
inline constexpr std::uint8_t kServer[4] = {10, 0, 0, 1};
inline constexpr char kClient[] = "10.0.0.2";
inline constexpr std::int64_t kCaptureSecond = 1700000000;

inline void AddClientSession(tov::RowTableSource& source) {
  tov::StateRow row;
  row.Set("SessionId", "1");
  row.Set("ClientComputerName", kClient);
  row.Set("ClientUserName", "fuzz");
  source.Add(tov::StateQuery::Sessions, {row, std::nullopt, std::nullopt});
}

inline void HandleFuzzInput(const std::uint8_t* data, std::size_t size, TOV_RunState& run) {
  if (size == 0) return;
  tov::logs::SetTraceLevel(data[0] % 6);
  pcap_pkthdr header{};
  header.ts.tv_sec = kCaptureSecond;
  header.caplen = static_cast<bpf_u_int32>(size - 1);
  header.len = header.caplen;
  TOV_HandleFrame(header, data + 1, kServer, run);
}

}  // namespace tovfuzz
