/*
 * SystemPcapApi passes each PcapApi call to the libpcap function it names, and SystemPcap hands
 * out one instance created on first use. open_live is built from pcap_create, the setters and
 * pcap_activate, so that the kernel buffer size can be set before activation.
 */
#include "capture/pcap_api.h"

#include <cstdio>

namespace tov {
namespace {

class SystemPcapApi final : public PcapApi {
 public:
  int findalldevs(pcap_if_t** list, char* errbuf) override { return pcap_findalldevs(list, errbuf); }
  void freealldevs(pcap_if_t* list) override { pcap_freealldevs(list); }
  pcap_t* open_live(const char* device, int snaplen, int promisc, int to_ms, int buffer_bytes,
                    char* errbuf) override {
    pcap_t* handle = pcap_create(device, errbuf);
    if (handle == nullptr) return nullptr;
    pcap_set_snaplen(handle, snaplen);
    pcap_set_promisc(handle, promisc);
    pcap_set_timeout(handle, to_ms);
    pcap_set_buffer_size(handle, buffer_bytes);
    // Only a negative status is an error; a positive warning status still returns the active
    // handle.
    const int status = pcap_activate(handle);
    if (status < 0) {
      // An activation failure may leave the handle's own text empty.
      const char* why = status == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(status);
      std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", why);
      // The handle is closed before returning nullptr, so a failed open holds nothing.
      pcap_close(handle);
      return nullptr;
    }
    return handle;
  }
  int datalink(pcap_t* handle) override { return pcap_datalink(handle); }
  int compile(pcap_t* handle, bpf_program* program, const char* filter, int optimize, bpf_u_int32 netmask) override {
    return pcap_compile(handle, program, filter, optimize, netmask);
  }
  int setfilter(pcap_t* handle, bpf_program* program) override { return pcap_setfilter(handle, program); }
  int next_ex(pcap_t* handle, pcap_pkthdr** header, const u_char** data) override {
    return pcap_next_ex(handle, header, data);
  }
  const char* geterr(pcap_t* handle) override { return pcap_geterr(handle); }
};

}  // namespace

PcapApi& SystemPcap() {
  // A function-local static: initialized once, even under concurrent first calls, and kept until
  // the program exits.
  static SystemPcapApi api;
  return api;
}

}  // namespace tov
