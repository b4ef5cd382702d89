// A libpcap stand-in: a fixed adapter list built in the test, scripted
// results for open, link type, filter and frame reads, and a record of the
// calls the program made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/pcap_api.h"
#include "support/frame_builder.h"

namespace tov {

namespace test {

using Ipv4 = std::array<std::uint8_t, 4>;

struct AddressDef {
  enum Kind { kIpv4, kIpv6, kNoAddress } kind = kIpv4;
  Ipv4 address{};
  std::optional<Ipv4> netmask;
  const char* ip6 = "::";  // the kIpv6 address, with its scope
};

struct AdapterDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<AddressDef> addresses;
};

// One pcap_next_ex result; a positive one delivers `frame`.
struct ReadStep {
  int result;
  Bytes frame;
  std::int64_t sec = 1700000000;  // the frame's capture time
};

class FakePcap final : public tov::PcapApi {
 public:
  FakePcap() = default;
  ~FakePcap() override = default;
  FakePcap(const FakePcap&) = delete;
  FakePcap& operator=(const FakePcap&) = delete;

  void SetAdapters(const std::vector<AdapterDef>& adapters);

  // Scripted results.
  int findalldevs_result = 0;
  std::string findalldevs_error;
  bool open_fails = false;
  int link_type = DLT_EN10MB;
  int compile_result = 0;
  int setfilter_result = 0;
  std::vector<ReadStep> reads;  // after the last one, -2
  // After the last one, time-outs until breakloop, as a live capture gives.
  bool live_until_break = false;
  std::string read_error = "boom";
  std::function<void()> on_free;

  // What the program did.
  int free_count = 0;
  std::atomic<int> reads_done{0};
  std::string opened_name;
  int opened_snaplen = 0, opened_promisc = 0, opened_timeout = 0, opened_buffer = 0;
  std::atomic<bool> broken{false};  // after breakloop every read gives -2
  pcap_stat kernel_stats{};
  std::string compiled_filter;
  int compiled_optimize = -1;
  bpf_u_int32 compiled_netmask = 0;
  int setfilter_calls = 0;

  int findalldevs(pcap_if_t** list, char* errbuf) override;
  void freealldevs(pcap_if_t* list) override;
  pcap_t* open_live(const char* device, int snaplen, int promisc, int to_ms, int buffer_bytes,
                    char* errbuf) override;
  void breakloop(pcap_t*) override { broken = true; }
  // The script ends where it says: nothing is read past a scripted end.
  int setnonblock(pcap_t*, char*) override { return -1; }
  bool saved(pcap_t*) override { return !live_until_break; }
  int stats(pcap_t*, pcap_stat* s) override {
    *s = kernel_stats;
    return 0;
  }
  int datalink(pcap_t*) override { return link_type; }
  int compile(pcap_t*, bpf_program*, const char* filter, int optimize, bpf_u_int32 netmask) override;
  int setfilter(pcap_t*, bpf_program*) override;
  int next_ex(pcap_t*, pcap_pkthdr** header, const u_char** data) override;
  const char* geterr(pcap_t*) override { return read_error.c_str(); }

 private:
  std::deque<sockaddr_storage> sockaddrs_;
  std::deque<pcap_addr_t> addresses_;
  std::deque<pcap_if_t> adapters_;
  std::deque<std::string> texts_;
  pcap_pkthdr read_header_{};
};

}  // namespace test

}  // namespace tov
