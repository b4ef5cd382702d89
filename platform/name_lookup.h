// Reverse lookup of a client's host name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tov::platform {

// An IPv4 address, in network byte order.
using Ipv4 = std::array<std::uint8_t, 4>;

// The address of strict dotted decimal text, as inet_pton reads it.
bool ParseIPv4(const char* dotted, Ipv4& out);

// Looks up the host name of an address; a name is required (the numeric
// form is never returned). Writes the empty text on any failure. May take
// as long as the name server lets it.
void ReverseLookupIPv4(const Ipv4& address, char* host, std::size_t cap);

}  // namespace tov::platform
