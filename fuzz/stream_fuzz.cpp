// libFuzzer target over the stream follower alone: the frames of an input
// in the connection's format (fuzz/frame_input.h, its trace bits unused)
// through a follower of the capture's link type, whose messages go to a
// sink that checks them and nothing more. Few connections and little held
// memory allowed, so that eviction and the bound on held bytes are reached.
#include <cstdio>
#include <deque>

#include "fuzz/frame_input.h"
#include "logs/logs.h"

namespace {

// A message's bytes are what was kept of it: never more than its length on
// the wire, and never empty.
class CheckingSink final : public tov::MessageSink {
 public:
  void OnMessage(const tov::FramedMessage& message) override {
    if (message.bytes.empty() || message.bytes.size() > message.meta.message_len) __builtin_trap();
  }
  void OnConnectionEnd(const tov::ConnectionEnd&) override {}
};

// One follower per link type, built once and reset after each input.
class Followers {
 public:
  Followers() {
    for (const int link_type : tov::fuzz::kLinkTypes) {
      followers_.emplace_back(tov::FollowerSettings{.link = *tov::LinkTypeOf(link_type),
                                                    .servers = {tov::fuzz::kServer, tov::fuzz::kServer6},
                                                    .max_connections = 2,
                                                    .idle_connection_sec = 5,
                                                    .max_held_bytes = 256u << 10},
                              tov::SmbStreamReaders());
    }
  }
  tov::StreamFollower& operator[](std::size_t link) { return followers_[link]; }

 private:
  std::deque<tov::StreamFollower> followers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char* path : {tov::logs::DebugLogPath, tov::logs::ErrorLogPath, tov::logs::DataLogPath}) std::snprintf(path, tov::kPathBufSize, "/dev/null");
  tov::logs::SetTraceLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Followers* const followers = new Followers;  // lives as long as the fuzzer
  CheckingSink sink;
  const std::size_t link = tov::fuzz::LinkOf(data);
  tov::StreamFollower& follower = (*followers)[link];
  tov::fuzz::ForEachFrame(link, data, size,
                        [&](const pcap_pkthdr& header, const std::uint8_t* frame) { follower.Feed(header, frame, sink); });
  follower.Reset();
  if (follower.held_bytes() != 0) __builtin_trap();  // a reset lets go of every buffer's reservation
  return 0;
}
