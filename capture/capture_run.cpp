#include "capture/capture.h"
#include "logs/logs.h"
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace tov {

namespace {

constexpr int kReadTimedOut = 0;
constexpr int kReadError = -1;
constexpr std::chrono::seconds kStatsEvery{1};

// The kernel's count (ps_drop, and ps_ifdrop where the interface keeps one);
// a saved capture has none and leaves the count alone.
void FetchLosses(tov::PcapApi& pcap, pcap_t* handle, CaptureLosses& losses) {
  pcap_stat stats{};
  if (pcap.stats(handle, &stats) != 0) return;
  losses.kernel_dropped.store(std::uint64_t{stats.ps_drop} + stats.ps_ifdrop, std::memory_order_relaxed);
}

// A stop must not lose the frames the kernel captured before it. A frame
// reaches the reader up to the read time-out after its capture (the kernel
// hands frames over in blocks), so reading goes on, without waiting in
// libpcap, until a read time-out has passed with nothing new. A saved
// capture has no kernel behind it: what was not read stays unread, and
// reading "until nothing new" would read a file to its end.
void DrainCaptured(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, tov::MessageSink& sink,
                   std::chrono::milliseconds read_timeout) {
  if (pcap.saved(handle)) return;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  if (pcap.setnonblock(handle, errbuf) != 0) return;
  const auto quiet_for = read_timeout + std::chrono::milliseconds(100);
  auto quiet_until = tov::platform::SteadyNow() + quiet_for;
  while (tov::platform::SteadyNow() < quiet_until) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    if (pcap.next_ex(handle, &header, &data) > 0) {
      follower.Feed(*header, data, sink);
      quiet_until = tov::platform::SteadyNow() + quiet_for;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

int CaptureRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, tov::MessageSink& sink,
               CaptureLosses* losses, std::chrono::milliseconds read_timeout, const std::atomic<bool>* stop) {
  auto next_stats = tov::platform::SteadyNow() + kStatsEvery;
  // libpcap's break flag ends a live read, but a saved capture's reads
  // never look at it: the stop is looked at here before every frame.
  while (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap.next_ex(handle, &header, &data);
    if (losses != nullptr && tov::platform::SteadyNow() >= next_stats) {
      FetchLosses(pcap, handle, *losses);
      next_stats = tov::platform::SteadyNow() + kStatsEvery;
    }
    if (result > 0) {
      follower.Feed(*header, data, sink);
      continue;
    }
    // The read time-out passed without a frame: pcap_next_ex itself waited,
    // so reading again at once neither spins nor says anything.
    if (result == kReadTimedOut) continue;
    if (result == kReadError) {
      const char* error = pcap.geterr(handle);
      TOV_ERR_LOG(Err, "main", "Error reading the packets: %s\n", error);
      logs::ConsolePrint("ERROR : Error reading the packets: %s\n", error);
      return -1;
    }
    break;  // the end of a saved capture (-2) or of a live one stopped from outside
  }
  DrainCaptured(pcap, handle, follower, sink, read_timeout);
  if (losses != nullptr) FetchLosses(pcap, handle, *losses);
  return 0;
}

}  // namespace tov
