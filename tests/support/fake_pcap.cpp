/*
 * Implements PcapApi for tests. SetAdapters turns plain adapter definitions into the linked
 * pcap_if_t list that findalldevs hands out. The open, compile and setfilter calls record their
 * arguments and return the scripted results, and next_ex walks the scripted reads. Nodes, strings
 * and socket addresses live in deques, whose elements keep their addresses as more are appended,
 * so the raw name and next pointers stay valid until the next SetAdapters.
 */
#include "support/fake_pcap.h"

#include <chrono>
#include <thread>

#include <cstring>

namespace tov {

namespace test {

namespace {

// Only the family and the address are set; the rest of the storage keeps the zeros that
// emplace_back's value-initialization gave it.
void FillIpv4(sockaddr_storage& s, const Ipv4& a) {
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, a.data(), 4);
}

void FillIpv6(sockaddr_storage& s, const tov::IpAddress& a) {
  auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, a.bytes().data(), 16);
  in6.sin6_scope_id = a.scope();
}

}  // namespace

void FakePcap::SetAdapters(const std::vector<AdapterDef>& adapters) {
  adapters_.clear();
  pcap_if_t* previous = nullptr;
  for (const AdapterDef& def : adapters) {
    pcap_if_t& adapter = adapters_.emplace_back();
    adapter.name = texts_.emplace_back(def.name).data();
    adapter.description = def.description ? texts_.emplace_back(*def.description).data() : nullptr;
    pcap_addr_t* previous_address = nullptr;
    for (const AddressDef& a : def.addresses) {
      pcap_addr_t& entry = addresses_.emplace_back();
      if (a.kind != AddressDef::kNoAddress) {
        sockaddr_storage& s = sockaddrs_.emplace_back();
        if (a.kind == AddressDef::kIpv4) {
          FillIpv4(s, a.address);
        } else {
          // The text is parsed and the result dereferenced without a check, so ip6 must hold a
          // valid address.
          FillIpv6(s, *tov::ParseAddress(a.ip6));
        }
        entry.addr = reinterpret_cast<sockaddr*>(&s);
      }
      if (a.netmask) {
        sockaddr_storage& m = sockaddrs_.emplace_back();
        FillIpv4(m, *a.netmask);
        entry.netmask = reinterpret_cast<sockaddr*>(&m);
      }
      (previous_address ? previous_address->next : adapter.addresses) = &entry;
      previous_address = &entry;
    }
    if (previous) previous->next = &adapter;
    previous = &adapter;
  }
}

int FakePcap::findalldevs(pcap_if_t** list, char* errbuf) {
  if (findalldevs_result != 0) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", findalldevs_error.c_str());
    return findalldevs_result;
  }
  *list = adapters_.empty() ? nullptr : &adapters_.front();
  return 0;
}

// Nothing is freed, because the nodes belong to this object; the count and the hook let a test see
// when, and how often, the program releases the list.
void FakePcap::freealldevs(pcap_if_t*) {
  ++free_count;
  if (on_free) on_free();
}

pcap_t* FakePcap::open_live(const char* device, int snaplen, int promisc, int to_ms, int buffer_bytes,
                            char* errbuf) {
  opened_name = device;
  opened_buffer = buffer_bytes;
  opened_snaplen = snaplen;
  opened_promisc = promisc;
  opened_timeout = to_ms;
  if (open_fails) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: no such device", device);
    return nullptr;
  }
  // A real handle, so that its owner can close it like a live one.
  return pcap_open_dead(DLT_EN10MB, snaplen);
}

int FakePcap::compile(pcap_t*, bpf_program*, const char* filter, int optimize, bpf_u_int32 netmask) {
  compiled_filter = filter;
  compiled_optimize = optimize;
  compiled_netmask = netmask;
  return compile_result;
}

int FakePcap::setfilter(pcap_t*, bpf_program*) {
  ++setfilter_calls;
  return setfilter_result;
}

int FakePcap::next_ex(pcap_t*, pcap_pkthdr** header, const u_char** data) {
  // Once breakloop has run, every read gives -2, even with scripted steps left.
  if (broken) return -2;
  // Past the script: -2 ends a saved-file read; in live mode a 0 time-out after a 1 ms pause keeps
  // the reader polling until breakloop.
  if (reads_done >= static_cast<int>(reads.size())) {
    if (!live_until_break) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  const ReadStep& step = reads[reads_done++];
  if (step.result > 0) {
    // The header is a member, so the pointer handed out stays valid until the next read. A result
    // of 0 or below leaves header and data untouched.
    read_header_ = CaptureHeader(step.frame, step.sec, 123);
    *header = &read_header_;
    *data = step.frame.data();
  }
  return step.result;
}

}  // namespace test

}  // namespace tov
