// The link types the fuzz targets' captures take (libpcap's), picked by an
// index from the inputs' first byte: Ethernet for 0.
#pragma once

#include <pcap/pcap.h>

#include <array>

namespace tov::fuzz {

inline constexpr std::array<int, 8> kLinkTypes = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL,
                                                  DLT_LOOP,   DLT_RAW,       DLT_IPV4,       DLT_IPV6};

}  // namespace tov::fuzz
