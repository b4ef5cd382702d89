// Menu choice 1: list the adapters, take a number, keep the adapter's IPv4
// address and all its addresses of both families (every adapter's for
// "any"), and open a capture filtered to IPv4 and IPv6 TCP.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/device_setup.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "common/address_text.h"
#include "logs/logs.h"
#include "platform/console_input.h"

namespace tov {

namespace {

constexpr std::uint32_t kDefaultNetmask = 0x00FFFFFF;  // 255.255.255.0 as it lies in memory
constexpr char kEveryAdapter[] = "any";  // libpcap's adapter that captures on all the others

// The adapter list is released exactly once, on every path after its fetch.
struct AdapterListRelease {
  tov::PcapApi* pcap;
  void operator()(pcap_if_t* list) const { pcap->freealldevs(list); }
};
using AdapterList = std::unique_ptr<pcap_if_t, AdapterListRelease>;

bool IsIpv4(const pcap_addr_t* a) { return a->addr != nullptr && a->addr->sa_family == AF_INET; }
bool IsIpv6(const pcap_addr_t* a) { return a->addr != nullptr && a->addr->sa_family == AF_INET6; }

// The address bytes of a socket address: after the 16-bit family and port.
std::uint32_t AddressBytes(const sockaddr* a) {
  std::uint32_t in;
  std::memcpy(&in, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, sizeof in);
  return in;
}

// An IPv6 socket address with its scope: the interface of a link-local one.
tov::IpAddress Ipv6Of(const sockaddr* a) {
  const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(a);
  tov::IpAddress::V6Bytes bytes;
  std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
  return tov::IpAddress::V6(bytes, in6.sin6_scope_id);
}

tov::IpAddress AddressOf(const pcap_addr_t* a) {
  if (IsIpv6(a)) return Ipv6Of(a->addr);
  tov::IpAddress::V4Bytes bytes;
  const std::uint32_t in = AddressBytes(a->addr);
  std::memcpy(bytes.data(), &in, bytes.size());
  return tov::IpAddress::V4(bytes);
}

// A failure after the fetch: reported, the list let go, then the key wait.
int FailAfterKeyWait(AdapterList& list, const char* text) {
  TOV_ERR_LOG(Err, "main", "%s\n", text);
  logs::ConsolePrint("\nERROR : %s\n", text);
  list.reset();
  logs::ConsoleWrite("\n");
  tov::platform::KeyWait();
  return -1;
}

void ListAddresses(const pcap_if_t* adapter, std::uint8_t SelectAddress[4]) {
  for (const pcap_addr_t* a = adapter->addresses; a != nullptr; a = a->next) {
    if (a->addr == nullptr) continue;
    if (IsIpv4(a)) {
      logs::ConsolePrint("\tAddress: %s\n", TOViptos(AddressBytes(a->addr), SelectAddress));
      TOV_ERR_LOG(Info, "main", "\tAddress: %s\n", TOViptos(AddressBytes(a->addr), SelectAddress));
    } else if (IsIpv6(a)) {
      const std::string text = tov::AddressText(Ipv6Of(a->addr));
      logs::ConsolePrint("\tAddress: %s\n", text.c_str());
      TOV_ERR_LOG(Info, "main", "\tAddress: %s\n", text.c_str());
    } else {
      logs::ConsoleWrite("\tAddress Family Name: Unknown\n");
      TOV_ERR_LOG(Info, "main", "\tAddress Family Name: Unknown\n");
    }
  }
}

// Lists every adapter; returns their number.
int ListAdapters(const pcap_if_t* list, std::uint8_t SelectAddress[4]) {
  int count = 0;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    ++count;
    logs::ConsolePrint("%d. %s\n", count, d->name);
    TOV_ERR_LOG(Info, "main", "%d. %s\n", count, d->name);
    if (d->description == nullptr) {
      logs::ConsoleWrite("\nERROR : (No description available)\n");
      continue;
    }
    logs::ConsolePrint("\tDescription: %s\n", d->description);
    TOV_ERR_LOG(Info, "main", "\tDescription: %s\n", d->description);
    ListAddresses(d, SelectAddress);
    logs::ConsoleWrite("\n");
  }
  return count;
}

// Returns whether any IPv4 address went through.
bool SelectAddresses(const pcap_if_t* adapter, std::uint8_t SelectAddress[4]) {
  bool any = false;
  for (const pcap_addr_t* a = adapter->addresses; a != nullptr; a = a->next) {
    if (!IsIpv4(a)) continue;
    logs::ConsolePrint("Select Address: %s\n", TOViptos(AddressBytes(a->addr), SelectAddress));
    TOV_ERR_LOG(Info, "main", "Select Address: %s\n", TOViptos(AddressBytes(a->addr), SelectAddress));
    any = true;
  }
  return any;
}

// The server's addresses: every IPv4 and IPv6 address of the adapter, the
// IPv6 ones shown after the IPv4 selection lines.
std::vector<tov::IpAddress> ServerAddressesOf(const pcap_if_t* adapter) {
  std::vector<tov::IpAddress> addresses;
  for (const pcap_addr_t* a = adapter->addresses; a != nullptr; a = a->next) {
    if (!IsIpv4(a) && !IsIpv6(a)) continue;
    addresses.push_back(AddressOf(a));
    if (!IsIpv6(a)) continue;
    const std::string text = tov::AddressText(addresses.back());
    logs::ConsolePrint("Select Address: %s\n", text.c_str());
    TOV_ERR_LOG(Info, "main", "Select Address: %s\n", text.c_str());
  }
  return addresses;
}

const pcap_if_t* AdapterAt(const pcap_if_t* list, int number) {
  for (int n = 1; n < number; ++n) list = list->next;
  return list;
}

// The selection pass over the adapters up to the chosen one. Linux gives
// most Ethernet adapters no description, so the chosen adapter's own
// addresses are always taken; when it has none, no address of another
// adapter may stand in for the server's, and nothing is attributed.
std::vector<tov::IpAddress> ChosenAdapterAddresses(const pcap_if_t* list, const pcap_if_t* chosen,
                                                   std::uint8_t SelectAddress[4]) {
  for (const pcap_if_t* d = list; d != chosen; d = d->next) {
    if (d->description != nullptr) SelectAddresses(d, SelectAddress);
  }
  if (!SelectAddresses(chosen, SelectAddress)) std::memset(SelectAddress, 0, 4);
  return ServerAddressesOf(chosen);
}

// "any" has no address of its own: the server is every address of every
// adapter. Its frames do not say which adapter took them, so a link-local
// address stands for the server on whichever link it is seen.
std::vector<tov::IpAddress> EveryAdapterAddresses(const pcap_if_t* list, std::uint8_t SelectAddress[4]) {
  std::memset(SelectAddress, 0, 4);
  std::vector<tov::IpAddress> addresses;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    SelectAddresses(d, SelectAddress);
    for (const tov::IpAddress& a : ServerAddressesOf(d)) addresses.push_back(a.WithScope(0));
  }
  return addresses;
}

// Returns the chosen adapter, its addresses kept as the server's.
const pcap_if_t* SelectionPass(const pcap_if_t* list, int number, CaptureDevice& device) {
  const pcap_if_t* chosen = AdapterAt(list, number);
  device.ServerAddresses = std::strcmp(chosen->name, kEveryAdapter) == 0
                               ? EveryAdapterAddresses(list, device.SelectAddress)
                               : ChosenAdapterAddresses(list, chosen, device.SelectAddress);
  if (device.ServerAddresses.empty()) {
    TOV_ERR_LOG(Warn, "main", "%s has no IP address: no frame can be attributed to this server.\n", chosen->name);
  }
  return chosen;
}

// The 1-based position of the adapter called `name`; 0 when there is none.
int AdapterNumberByName(const pcap_if_t* list, const char* name) {
  int number = 1;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next, ++number) {
    if (std::strcmp(d->name, name) == 0) return number;
  }
  return 0;
}

int ReadInterfaceNumber() {
  if (OptionInfo.AutoRun == 1) {
    logs::ConsolePrint("%d\n", OptionInfo.DeviceSetNo);
    return OptionInfo.DeviceSetNo;
  }
  return tov::platform::ReadConsoleNumber().number.value_or(0);
}

// Automatic start with a DeviceName takes the adapter of that name, whatever
// its position.
bool ChoosesByName() { return OptionInfo.AutoRun == 1 && CaptureOption.DeviceName[0] != '\0'; }

// The named adapter's number, 0 when no adapter has that name; the name is
// echoed where automatic start echoes the stored number.
int NamedInterfaceNumber(const pcap_if_t* list) {
  logs::ConsolePrint("%s\n", CaptureOption.DeviceName);
  return AdapterNumberByName(list, CaptureOption.DeviceName);
}

bpf_u_int32 NetmaskOf(const pcap_if_t* adapter) {
  const pcap_addr_t* first = adapter->addresses;
  if (first == nullptr || first->netmask == nullptr) return kDefaultNetmask;
  return AddressBytes(first->netmask);
}

// libpcap takes the kernel buffer's size as an int: 2048 MiB and more
// would wrap to a size it ignores, leaving its small default buffer.
int BufferBytes(std::int32_t mib) {
  return static_cast<int>(std::min<std::int64_t>(std::int64_t{mib} << 20, std::numeric_limits<int>::max()));
}

// Opens, checks and filters the capture on the chosen adapter.
std::optional<int> OpenCapture(tov::PcapApi& pcap, AdapterList& list, const pcap_if_t* adapter, CaptureDevice& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  TOV_ERR_LOG(Info, "main", "Open pcap_findalldevs: %s\n", adapter->name);
  const LiveCaptureSettings settings{OptionInfo.PcapReadTimeout, BufferBytes(RunOption.BufferMiB), NetmaskOf(adapter)};
  CaptureOpenFailure failure{};
  OpenedCapture opened = OpenLive(pcap, adapter->name, settings, errbuf, failure);
  if (opened.handle) {
    device.Handle = std::move(opened.handle);
    device.Link = opened.link;
    return std::nullopt;
  }
  switch (failure) {
    case CaptureOpenFailure::Open: {
      char text[kPathBufSize + 64];
      std::snprintf(text, sizeof text, "Unable to open the adapter. %s is not supported by WinPcap", adapter->name);
      return FailAfterKeyWait(list, text);
    }
    case CaptureOpenFailure::UnknownLinkType: {
      char text[kPathBufSize + PCAP_ERRBUF_SIZE];
      std::snprintf(text, sizeof text, "Unable to capture on %s: link type %s is not one this program reads.",
                    adapter->name, errbuf);
      return FailAfterKeyWait(list, text);
    }
    case CaptureOpenFailure::Compile:
      return FailAfterKeyWait(list, "Unable to compile the packet filter. Check the syntax.");
    case CaptureOpenFailure::SetFilter:
      break;
  }
  return FailAfterKeyWait(list, "Error setting the filter.");
}

void KeepDescription(const pcap_if_t* adapter, CaptureDevice& device) {
  device.HasDescription = adapter->description != nullptr;
  std::snprintf(device.Description, sizeof device.Description, "%s",
                device.HasDescription ? adapter->description : "");
}

}  // namespace

std::optional<int> DeviceSetup(tov::PcapApi& pcap, CaptureDevice& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* fetched = nullptr;
  if (pcap.findalldevs(&fetched, errbuf) == -1) {
    TOV_ERR_LOG(Err, "main", "Error in pcap_findalldevs: %s\n", errbuf);
    logs::ConsolePrint("ERROR : Error in pcap_findalldevs: %s\n", errbuf);
    return 1;
  }
  AdapterList list(fetched, AdapterListRelease{&pcap});

  logs::ConsoleWrite("Device list\n");
  if (!list) return FailAfterKeyWait(list, "No interfaces found! Make sure WinPcap is installed.");
  const int count = ListAdapters(list.get(), device.SelectAddress);

  logs::ConsoleWrite("\n");
  logs::ConsolePrint("Enter the interface number (1-%d):", count);
  const bool by_name = ChoosesByName();
  const int number = by_name ? NamedInterfaceNumber(list.get()) : ReadInterfaceNumber();
  if (by_name && number == 0) {
    char text[kPathBufSize + 64];
    std::snprintf(text, sizeof text, "No interface named %s (DeviceName).", CaptureOption.DeviceName);
    return FailAfterKeyWait(list, text);
  }
  OptionInfo.DeviceSetNo = number;
  if (number < 1 || number > count) return FailAfterKeyWait(list, "Interface number out of range.");

  const pcap_if_t* adapter = SelectionPass(list.get(), number, device);
  std::snprintf(CaptureOption.DeviceName, sizeof CaptureOption.DeviceName, "%s", adapter->name);
  if (auto failed = OpenCapture(pcap, list, adapter, device)) return failed;
  KeepDescription(adapter, device);
  return std::nullopt;
}

const char* TOViptos(std::uint32_t in, std::uint8_t* out) {
  static char output[12][16];
  static std::int16_t which = 0;
  which = static_cast<std::int16_t>(which + 1 == 12 ? 0 : which + 1);
  tov::IpAddress::V4Bytes bytes;
  std::memcpy(bytes.data(), &in, bytes.size());
  char text[tov::kAddressTextSize];
  tov::FormatAddress(tov::IpAddress::V4(bytes), text);
  std::memcpy(output[which], text, sizeof output[which]);
  if (out != nullptr) std::memcpy(out, bytes.data(), bytes.size());
  return output[which];
}

}  // namespace tov
