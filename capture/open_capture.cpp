#include <cstdio>
#include <memory>

#include "capture/capture.h"

namespace {

constexpr int kSnapshotLength = 65536;
constexpr int kPromiscuous = 1;
constexpr int kOptimize = 1;
constexpr int kEthernet = DLT_EN10MB;

// The compiled filter is needed only until it is installed: libpcap keeps
// its own copy from then on.
struct FilterRelease {
  tov::PcapApi* pcap;
  void operator()(bpf_program* program) const { pcap->freecode(program); }
};

}  // namespace

PcapHandle OpenLive(tov::PcapApi& pcap, const char* name, const LiveCaptureSettings& settings, char* errbuf,
                    CaptureOpenFailure& failure) {
  PcapHandle handle(pcap.open_live(name, kSnapshotLength, kPromiscuous, settings.read_timeout_ms,
                                   settings.buffer_bytes, errbuf));
  if (!handle) {
    failure = CaptureOpenFailure::Open;
    return nullptr;
  }
  if (pcap.datalink(handle.get()) != kEthernet) {
    failure = CaptureOpenFailure::NotEthernet;
    return nullptr;
  }
  bpf_program program{};
  if (pcap.compile(handle.get(), &program, kCaptureFilter, kOptimize, settings.netmask) < 0) {
    failure = CaptureOpenFailure::Compile;
    return nullptr;
  }
  const std::unique_ptr<bpf_program, FilterRelease> compiled(&program, FilterRelease{&pcap});
  if (pcap.setfilter(handle.get(), &program) < 0) {
    failure = CaptureOpenFailure::SetFilter;
    return nullptr;
  }
  return handle;
}

PcapHandle OpenSaved(const char* path, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  PcapHandle handle(pcap_open_offline(path, errbuf));
  if (!handle) {
    error = std::string("cannot read the capture ") + path + ": " + errbuf;
    return nullptr;
  }
  const int link = pcap_datalink(handle.get());
  if (link != kEthernet) {
    const char* link_name = pcap_datalink_val_to_name(link);
    error = std::string("the capture ") + path + " is not Ethernet (link type " + std::to_string(link) + ", " +
            (link_name ? link_name : "unknown") + ")";
    return nullptr;
  }
  bpf_program program{};
  if (pcap_compile(handle.get(), &program, kCaptureFilter, kOptimize, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(handle.get(), &program) < 0) {
    error = std::string("cannot install the filter \"") + kCaptureFilter + "\": " + pcap_geterr(handle.get());
    pcap_freecode(&program);
    return nullptr;
  }
  pcap_freecode(&program);
  return handle;
}

std::optional<std::uint64_t> SavedCaptureOffset(pcap_t* handle) {
  std::FILE* file = pcap_file(handle);
  if (file == nullptr) return std::nullopt;
  const long offset = std::ftell(file);
  if (offset < 0) return std::nullopt;
  return static_cast<std::uint64_t>(offset);
}
