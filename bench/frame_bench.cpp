// The cost of the capture side on frames the program does not act on,
// against a bare pcap_next_ex loop over the same file, side by side in one
// run; and the allocations per frame once the follower is in its steady
// state. Prints figures, asserts nothing.
//
//   tov_bench [FRAMES]   (default 1,000,000 frames per capture)
//
// Three captures are written to a temporary folder in memory (/dev/shm, so
// that disk reads weigh on neither loop) and removed afterwards: a file
// copy to the server (WRITE requests of 64 KiB in full-size segments, every
// third segment acknowledged by the server) over IPv4 and one over IPv6,
// and TCP traffic of another service on the server from three clients in
// turn: IPv4, IPv6, and IPv6 behind hop-by-hop and destination options
// headers, once on Ethernet and once Linux cooked, as taken on "any". The
// server has an address of each family.
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "app/options.h"
#include "capture/tcp_stream.h"
#include "server/state_source.h"
#include "smb2/message_framer.h"
#include "support/frame_builder.h"
#include "tracking/run_state.h"
#include "tracking/tracking.h"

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

using tov::test::Bytes;
// Processor time of this thread: on a shared machine the wall clock also
// counts the time others' work held the processor.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::size_t kSegment = 1448;
constexpr std::size_t kWarmupFrames = 10000;
constexpr int kRounds = 3;

// Writes Ethernet frames as a capture of `link_type` holds them.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path, int link_type = DLT_EN10MB)
      : link_type_(link_type), dead_(pcap_open_dead(link_type, 65535)), dumper_(pcap_dump_open(dead_, path.c_str())) {}
  ~PcapWriter() {
    if (dumper_ != nullptr) pcap_dump_close(dumper_);
    pcap_close(dead_);
  }
  bool ok() const { return dumper_ != nullptr; }
  void Write(const Bytes& ethernet) {
    const Bytes frame = tov::test::Reframed(ethernet, link_type_);
    const pcap_pkthdr h = tov::test::CaptureHeader(frame, 1700000000 + static_cast<std::int64_t>(count_ / 100000),
                                                 static_cast<std::int32_t>(count_ % 100000) * 10);
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame.data());
    ++count_;
  }
  std::size_t count() const { return count_; }

 private:
  int link_type_;
  pcap_t* dead_;
  pcap_dumper_t* dumper_;
  std::size_t count_ = 0;
};

constexpr char kServer6[] = "fd00::1";

// A client copying a large file to the server.
bool WriteFileCopy(const std::string& path, std::size_t frames, const tov::test::FrameSpec& client) {
  PcapWriter out(path);
  if (!out.ok()) return false;
  tov::test::Conversation conv(client);
  for (const Bytes& f : conv.Handshake()) out.Write(f);
  const Bytes write = tov::test::Netbios(tov::test::Smb2Bytes({.command = 9, .session_id = 1, .body = Bytes(48 + 65536, 0x5A)}));
  std::size_t at = 0;
  while (out.count() < frames) {
    const std::size_t n = std::min(kSegment, write.size() - at);
    out.Write(conv.Client(Bytes(write.begin() + static_cast<std::ptrdiff_t>(at),
                                write.begin() + static_cast<std::ptrdiff_t>(at + n))));
    at = (at + n) % write.size();
    if (out.count() % 3 == 0) out.Write(conv.Server({}, tov::test::FrameSpec::kTcpAck));
  }
  return true;
}

// Another service on the server (HTTPS), both directions.
bool WriteOtherService(const std::string& path, std::size_t frames, int link_type) {
  PcapWriter out(path, link_type);
  if (!out.ok()) return false;
  tov::test::Conversation clients[] = {
      tov::test::Conversation({.dst_port = 443}),
      tov::test::Conversation({.src_ip = "fd00::2", .dst_ip = kServer6, .dst_port = 443}),
      tov::test::Conversation({.src_ip = "fd00::3", .dst_ip = kServer6, .dst_port = 443, .ip6_extensions = {{0}, {60}}})};
  for (std::size_t turn = 0; out.count() < frames; ++turn) {
    tov::test::Conversation& conv = clients[turn % std::size(clients)];
    out.Write(conv.Client(Bytes(kSegment, 0x17)));
    out.Write(conv.Server({}, tov::test::FrameSpec::kTcpAck));
  }
  return true;
}

struct Pass {
  double seconds = 0;
  std::size_t frames = 0;
  std::size_t steady_allocations = 0;
};

class MessageCounter final : public tov::MessageSink {
 public:
  void OnMessage(const tov::FramedMessage&) override { ++messages; }
  void OnConnectionEnd(const tov::ConnectionEnd&) override {}
  std::size_t messages = 0;
};

// One pass over the file, `per_frame` called for each frame.
template <typename PerFrame>
Pass ReadAll(const std::string& path, PerFrame per_frame) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return {};
  Pass pass;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  std::size_t allocations_at_warmup = 0;
  const double start = CpuSeconds();
  while (pcap_next_ex(p, &header, &data) > 0) {
    per_frame(*header, data);
    if (++pass.frames == kWarmupFrames) allocations_at_warmup = g_allocations;
  }
  pass.seconds = CpuSeconds() - start;
  pass.steady_allocations = g_allocations - allocations_at_warmup;
  pcap_close(p);
  return pass;
}

void Measure(const char* title, const std::string& path, int link_type = DLT_EN10MB) {
  tov::RowTableSource no_sessions;
  tov::RunState run;
  if (!tov::AllocateRunState(run, no_sessions, 2048, 4096, 2048)) return;
  tov::logs::SetTraceLevel(2);  // the settings' default level
  double bare = 1e9, follow = 1e9;
  Pass followed;
  std::size_t bytes = 0;
  std::uint64_t messages = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Pass b = ReadAll(path, [&](const pcap_pkthdr& h, const u_char*) { bytes += h.caplen; });
    bare = std::min(bare, b.seconds / static_cast<double>(b.frames));
    tov::StreamFollower follower({.link = *tov::LinkTypeOf(link_type),
                                  .servers = {tov::IpAddress::V4({10, 0, 0, 1}), *tov::ParseAddress(kServer6)}},
                                 tov::SmbStreamReaders());
    tov::DispatchSink sink(run);
    const Pass f = ReadAll(path, [&](const pcap_pkthdr& h, const u_char* d) { follower.Feed(h, d, sink); });
    follow = std::min(follow, f.seconds / static_cast<double>(f.frames));
    followed = f;
    messages = follower.counters().messages;
  }
  std::printf("%s: %zu frames, %llu messages handed on\n", title, followed.frames,
              static_cast<unsigned long long>(messages));
  std::printf("  bare pcap_next_ex loop  %7.1f ns/frame of processor time  (%.2f M frames/s)\n", bare * 1e9,
              1e-6 / bare);
  std::printf("  follower and dispatch   %7.1f ns/frame of processor time  (%.2f M frames/s)\n", follow * 1e9,
              1e-6 / follow);
  std::printf("  ratio                   %7.2f x\n", follow / bare);
  std::printf("  allocations per frame after %zu frames: %.6f\n", kWarmupFrames,
              static_cast<double>(followed.steady_allocations) / static_cast<double>(followed.frames - kWarmupFrames));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  char tmpl[] = "/dev/shm/tov-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string copy = (dir / "file-copy.pcap").string();
  const std::string other = (dir / "other-service.pcap").string();
  int status = 0;
  if (WriteFileCopy(copy, frames, {})) {
    Measure("SMB2 file copy to the server (WRITE data, ACKs)", copy);
  } else {
    status = 1;
  }
  if (WriteFileCopy(copy, frames, {.src_ip = "fd00::2", .dst_ip = kServer6})) {
    Measure("SMB2 file copy to the server over IPv6 (WRITE data, ACKs)", copy);
  } else {
    status = 1;
  }
  std::filesystem::remove(copy);
  if (WriteOtherService(other, frames, DLT_EN10MB)) {
    Measure("Another service on the server (port 443; IPv4, IPv6, IPv6 with extension headers)", other);
  } else {
    status = 1;
  }
  if (WriteOtherService(other, frames, DLT_LINUX_SLL)) {
    Measure("The same, Linux cooked as taken on \"any\"", other, DLT_LINUX_SLL);
  } else {
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
