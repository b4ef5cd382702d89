// IPv4 addresses as text: dotted decimal, as the records and the settings
// write them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tov {

using Ipv4Bytes = std::array<std::uint8_t, 4>;  // network byte order

// Longest dotted text with its NUL: "255.255.255.255".
constexpr std::size_t kDottedIpv4Size = 16;

// Writes "a.b.c.d" and its NUL into `out`; returns the text's length.
std::size_t FormatDottedIpv4(const Ipv4Bytes& address, char (&out)[kDottedIpv4Size]);
std::string DottedIpv4(const Ipv4Bytes& address);

// Four decimal numbers 0 to 255 joined by dots, without leading zeros.
std::optional<Ipv4Bytes> ParseDottedIpv4(std::string_view text);

}  // namespace tov
