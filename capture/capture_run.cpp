#include "capture/capture.h"
#include "logs/logs.h"

namespace {

constexpr int kReadTimedOut = 0;
constexpr int kReadError = -1;

}  // namespace

int CaptureRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, tov::MessageSink& sink) {
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap.next_ex(handle, &header, &data);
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
      ConsolePrint("ERROR : Error reading the packets: %s\n", error);
      return -1;
    }
    // The end of a saved capture (-2) or of a live one stopped from outside.
    return 0;
  }
}
