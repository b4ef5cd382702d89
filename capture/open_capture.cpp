/*
 * Opens a capture source, either a live adapter through PcapApi or a saved file through libpcap
 * directly. Each path checks that the link type is one LinkTypeOf knows, then compiles and
 * installs the filter chosen for that link type. The live path reports failure as a
 * CaptureOpenFailure plus text in the caller's errbuf, while the saved path builds a single error
 * string naming the file. On success the handle is moved out together with its link type; an empty
 * OpenedCapture means failure.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "capture/capture.h"

namespace tov {

namespace {

// Frames are cut at 65,536 bytes; the two flags ask for promiscuous mode and an optimized filter.
constexpr int kSnapshotLength = 65536;
constexpr int kPromiscuous = 1;
constexpr int kOptimize = 1;

// The compiled filter is needed only until it is installed: libpcap keeps
// its own copy from then on.
struct FilterRelease {
  tov::PcapApi* pcap;
  void operator()(bpf_program* program) const { pcap->freecode(program); }
};

}  // namespace

// Only Ethernet and Linux cooked frames get filters of their own; every other listed link type
// falls through to the untagged filter.
const char* CaptureFilterOf(tov::LinkType link) {
  switch (link) {
    case tov::LinkType::Ethernet:
      return kEthernetCaptureFilter;
    case tov::LinkType::LinuxCooked:
      return kCookedCaptureFilter;
    case tov::LinkType::LinuxCooked2:
    case tov::LinkType::BsdLoopback:
    case tov::LinkType::BsdLoopbackNetworkOrder:
    case tov::LinkType::RawIp:
    case tov::LinkType::RawIpv4:
    case tov::LinkType::RawIpv6:
      break;
  }
  return kUntaggedCaptureFilter;
}

// Builds text of the form "value (name, description)", with "unknown" when libpcap has no name and
// no description part when it has none.
std::string LinkTypeText(int datalink) {
  const char* name = pcap_datalink_val_to_name(datalink);
  const char* description = pcap_datalink_val_to_description(datalink);
  std::string text = std::to_string(datalink) + " (" + (name ? name : "unknown");
  if (description) text += std::string(", ") + description;
  return text + ")";
}

OpenedCapture OpenLive(tov::PcapApi& pcap, const char* name, const LiveCaptureSettings& settings, char* errbuf,
                       CaptureOpenFailure& failure) {
  PcapHandle handle(pcap.open_live(name, kSnapshotLength, kPromiscuous, settings.read_timeout_ms,
                                   settings.buffer_bytes, errbuf));
  // The errbuf already holds the library's reason, written by open_live.
  if (!handle) {
    failure = CaptureOpenFailure::Open;
    return {};
  }
  const int datalink = pcap.datalink(handle.get());
  const auto link = tov::LinkTypeOf(datalink);
  if (!link) {
    failure = CaptureOpenFailure::UnknownLinkType;
    // snprintf truncates the text to PCAP_ERRBUF_SIZE.
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", LinkTypeText(datalink).c_str());
    return {};
  }
  bpf_program program{};
  if (pcap.compile(handle.get(), &program, CaptureFilterOf(*link), kOptimize, settings.netmask) < 0) {
    failure = CaptureOpenFailure::Compile;
    return {};
  }
  // Frees the compiled program on every return from here on, including the setfilter failure,
  // through the same PcapApi that compiled it.
  const std::unique_ptr<bpf_program, FilterRelease> compiled(&program, FilterRelease{&pcap});
  if (pcap.setfilter(handle.get(), &program) < 0) {
    failure = CaptureOpenFailure::SetFilter;
    return {};
  }
  return {std::move(handle), *link};
}

OpenedCapture OpenSaved(const char* path, std::string& error) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  PcapHandle handle(pcap_open_offline(path, errbuf));
  if (!handle) {
    error = std::string("cannot read the capture ") + path + ": " + errbuf;
    return {};
  }
  const int datalink = pcap_datalink(handle.get());
  const auto link = tov::LinkTypeOf(datalink);
  if (!link) {
    error = std::string("the capture ") + path + " has link type " + LinkTypeText(datalink) +
            ", not one this program reads";
    return {};
  }
  const char* filter = CaptureFilterOf(*link);
  bpf_program program{};
  // A file has no adapter, so the netmask is unknown. A compile or setfilter failure shares one
  // message, and the program is freed on both paths.
  if (pcap_compile(handle.get(), &program, filter, kOptimize, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(handle.get(), &program) < 0) {
    error = std::string("cannot install the filter \"") + filter + "\": " + pcap_geterr(handle.get());
    pcap_freecode(&program);
    return {};
  }
  pcap_freecode(&program);
  return {std::move(handle), *link};
}

// The byte offset of the next read in a saved file; nothing for a live handle, which has no FILE,
// or when ftell fails with -1.
std::optional<std::uint64_t> SavedCaptureOffset(pcap_t* handle) {
  std::FILE* file = pcap_file(handle);
  if (file == nullptr) return std::nullopt;
  const long offset = std::ftell(file);
  if (offset < 0) return std::nullopt;
  return static_cast<std::uint64_t>(offset);
}

}  // namespace tov
