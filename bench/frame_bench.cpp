// Time per frame of the handling of one frame, for the frames that make up
// most of a server's traffic: the ones the program does not act on, and SMB2
// frames of a client without a session. "Time" is ns per frame; the counter
// allocs_per_frame counts the C++ allocations made while handling them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "app/options.h"
#include "capture/capture.h"
#include "server/state_source.h"
#include "support/frame_builder.h"

namespace {

std::size_t g_allocations = 0;

}  // namespace

// The replacements pair malloc with free; GCC cannot see through that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::uint8_t kServer[4] = {10, 0, 0, 1};

void HandleFrames(benchmark::State& state, const tovtest::Bytes& frame, FrameOutcome expected) {
  tov::logs::SetTraceLevel(2);  // the settings' default level
  tov::RowTableSource no_sessions;
  TOV_RunState run;
  if (!TOV_RunStateAllocate(run, no_sessions, 2048, 4096, 2048)) {
    state.SkipWithError("no memory for the tables");
    return;
  }
  const pcap_pkthdr header = tovtest::CaptureHeader(frame, 1700000000, 0);
  if (TOV_HandleFrame(header, frame.data(), kServer, run) != expected) {
    state.SkipWithError("the frame is not handled as this case expects");
    return;
  }
  const std::size_t allocations_before = g_allocations;
  for (auto _ : state) benchmark::DoNotOptimize(TOV_HandleFrame(header, frame.data(), kServer, run));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations - allocations_before) / static_cast<double>(state.iterations());
}

// A full-size TCP segment of some other protocol, with timestamps.
tovtest::Bytes OtherProtocol() {
  return tovtest::BuildFrame({.src_port = 50000, .dst_port = 443, .tcp_words = 8, .protocol = {0x17, 0x03, 0x03, 0x05},
                              .body = tovtest::Bytes(1300, 0xAB)});
}

// A bare TCP acknowledgement: Ethernet, IPv4 and a 32-byte TCP header.
tovtest::Bytes BareAck() {
  tovtest::Bytes f = tovtest::BuildFrame({.tcp_words = 8});
  f.resize(14 + 20 + 32);
  return f;
}

tovtest::Bytes Smb2Read() { return tovtest::BuildFrame({.tcp_words = 8, .command = 8, .body = tovtest::Bytes(48, 0)}); }

}  // namespace

BENCHMARK_CAPTURE(HandleFrames, not_smb2, OtherProtocol(), FrameOutcome::NotSmb2);
BENCHMARK_CAPTURE(HandleFrames, too_short, BareAck(), FrameOutcome::TooShort);
BENCHMARK_CAPTURE(HandleFrames, smb2_without_session, Smb2Read(), FrameOutcome::NoSession);

BENCHMARK_MAIN();
