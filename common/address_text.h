// IP addresses of either family as one small value, and their text: dotted
// decimal for IPv4, the canonical form of RFC 5952 for IPv6. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is the IPv4 address wherever one enters the
// program, so that a dual-stack client is one client however it is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tov {

enum class AddressFamily : std::uint8_t { V4, V6 };

class IpAddress {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;  // network byte order
  using V6Bytes = std::array<std::uint8_t, 16>;

  constexpr IpAddress() = default;  // 0.0.0.0
  static constexpr IpAddress V4(const V4Bytes& b) {
    IpAddress a;
    for (std::size_t i = 0; i < b.size(); ++i) a.bytes_[i] = b[i];
    return a;
  }
  // An IPv4-mapped address becomes the IPv4 one; the scope id is kept only
  // on a link-local address, the one kind it tells apart (RFC 4007 6).
  static IpAddress V6(std::span<const std::uint8_t, 16> b, std::uint32_t scope = 0);

  AddressFamily family() const { return family_; }
  bool v6() const { return family_ == AddressFamily::V6; }
  // 4 or 16 bytes, network byte order.
  std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(v6() ? 16 : 4); }
  std::uint32_t scope() const { return scope_; }
  bool link_local() const { return v6() && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80; }
  IpAddress WithScope(std::uint32_t scope) const { return link_local() ? V6(bytes_, scope) : *this; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

  std::size_t Hash() const {
    std::uint64_t h = scope_ ^ static_cast<std::uint64_t>(family_) << 32;
    for (const std::uint8_t b : bytes_) h = (h ^ b) * 0x100000001B3ull;
    return static_cast<std::size_t>(h);
  }

 private:
  V6Bytes bytes_{};  // an IPv4 address in the first four, the rest zero
  std::uint32_t scope_ = 0;
  AddressFamily family_ = AddressFamily::V4;
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const { return a.Hash(); }
};

// Longest text with its NUL: an IPv6 address of 45 characters (with an IPv4
// tail, as RFC 4291 2.2 allows on input) and "%4294967295".
constexpr std::size_t kAddressTextSize = 46 + 11;

// Writes the canonical text and its NUL into `out`; returns its length.
std::size_t FormatAddress(const IpAddress& address, char (&out)[kAddressTextSize]);
std::string AddressText(const IpAddress& address);

// Dotted decimal (four numbers 0 to 255, no leading zeros), or IPv6 text in
// any form RFC 4291 2.2 allows, with a numeric "%scope" on a link-local one.
std::optional<IpAddress> ParseAddress(std::string_view text);

}  // namespace tov
