// The libpcap calls the program makes, behind one small interface so that
// tests can list a fixed set of adapters and script what a capture returns.
#pragma once

#include <pcap/pcap.h>

namespace tov {

class PcapApi {
 public:
  virtual ~PcapApi() = default;
  virtual int findalldevs(pcap_if_t** list, char* errbuf) = 0;
  virtual void freealldevs(pcap_if_t* list) = 0;
  // pcap_open_live's arguments and the kernel buffer's size; the real one
  // sets that size between pcap_create and pcap_activate.
  virtual pcap_t* open_live(const char* device, int snaplen, int promisc, int to_ms, int buffer_bytes,
                            char* errbuf) = 0;
  virtual int datalink(pcap_t* handle) = 0;
  virtual int compile(pcap_t* handle, bpf_program* program, const char* filter, int optimize,
                      bpf_u_int32 netmask) = 0;
  virtual int setfilter(pcap_t* handle, bpf_program* program) = 0;
  virtual int next_ex(pcap_t* handle, pcap_pkthdr** header, const u_char** data) = 0;
  virtual const char* geterr(pcap_t* handle) = 0;
  // From any thread: the read in progress, and every later one, ends with -2.
  virtual void breakloop(pcap_t* handle) { pcap_breakloop(handle); }
  // Whether frames come from a saved capture's file rather than an adapter.
  virtual bool saved(pcap_t* handle) { return pcap_file(handle) != nullptr; }
  // Reads that return at once, with 0 when no frame is waiting.
  virtual int setnonblock(pcap_t* handle, char* errbuf) { return pcap_setnonblock(handle, 1, errbuf); }
  // The kernel's counts of frames received and dropped.
  virtual int stats(pcap_t* handle, pcap_stat* stats) { return pcap_stats(handle, stats); }
  // Releases a compiled filter once it is installed. Safe on a program that
  // a fake compile left zeroed, so fakes need not replace it.
  virtual void freecode(bpf_program* program) { pcap_freecode(program); }
};

// The real library.
PcapApi& SystemPcap();

}  // namespace tov
