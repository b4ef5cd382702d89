/*
 * Turns IpAddress values into text and back. Formatting writes into a caller's fixed buffer: IPv4
 * as dotted decimal, IPv6 in canonical form with the longest zero run shortened to "::", and then
 * "%scope" when a scope is set. Parsing splits IPv6 text at its single allowed "::", reads the
 * groups on each side and zero-fills the gap between them. Parsed IPv6 bytes go through
 * IpAddress::V6, so an IPv4-mapped text comes back as an IPv4 address.
 */
#include "common/address_text.h"

#include <algorithm>
#include <charconv>

namespace tov {
namespace {

constexpr std::size_t kGroups = 8;

// RFC 4291 2.5.5.2: ::ffff:0:0/96.
bool Ipv4Mapped(std::span<const std::uint8_t, 16> b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
         b[11] == 0xFF;
}

std::uint16_t Group(std::span<const std::uint8_t> b, std::size_t g) {
  return static_cast<std::uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
}

char* FormatV4(std::span<const std::uint8_t> b, char* at, char* end) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *at++ = '.';
    at = std::to_chars(at, end, b[i]).ptr;
  }
  return at;
}

// RFC 5952 4.2: the longest run of two or more zero groups, the first of
// equal ones, is the one shortened to "::".
std::pair<std::size_t, std::size_t> LongestZeroRun(std::span<const std::uint8_t> b) {
  // best_len starts at 1 so a lone zero group is never shortened, and best_at = kGroups means no
  // run at all, which FormatV6's g never reaches. For 2001:db8:0:0:1:0:0:1 the runs at groups 2
  // and 5 both have length 2, and the strict > keeps the first, giving 2001:db8::1:0:0:1.
  std::size_t best_at = kGroups, best_len = 1;
  for (std::size_t g = 0; g < kGroups;) {
    std::size_t len = 0;
    while (g + len < kGroups && Group(b, g + len) == 0) ++len;
    if (len > best_len) best_at = g, best_len = len;
    // Steps past the whole zero run, or past one nonzero group.
    g += std::max<std::size_t>(len, 1);
  }
  return {best_at, best_len};
}

char* FormatV6(std::span<const std::uint8_t> b, char* at, char* end) {
  const auto [run_at, run_len] = LongestZeroRun(b);
  for (std::size_t g = 0; g < kGroups; ++g) {
    if (g == run_at) {
      *at++ = ':';
      *at++ = ':';
      // With the loop's ++g this lands on the first group after the run. For ::1 the run is at 0
      // with length 7, so g becomes 6 and then 7, which prints "1".
      g += run_len - 1;
      continue;
    }
    // No colon goes before the group right after the run, because "::" already separates them.
    if (g > 0 && g != run_at + run_len) *at++ = ':';
    at = std::to_chars(at, end, Group(b, g), 16).ptr;  // lowercase, no leading zeros (RFC 5952 4.1, 4.3)
  }
  return at;
}

std::optional<IpAddress::V4Bytes> ParseDotted(std::string_view text) {
  IpAddress::V4Bytes address{};
  for (std::size_t part = 0; part < 4; ++part) {
    // The first three parts end at the next dot and the last takes the rest, so "1.2.3.4.5" fails
    // because "4.5" holds a non-digit.
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    // "0" alone passes but "01" fails, and three digits at most keep the value to 999 before the
    // 255 check.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return address;
}

std::optional<std::uint16_t> ParseHexGroup(std::string_view digits) {
  // The length check limits a group to four digits, which from_chars alone would not do when
  // leading zeros are present.
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The groups of one side of "::" (or of the whole text); an IPv4 tail counts
// as two groups and is allowed only where the text ends.
bool ParseGroups(std::string_view text, bool last_side, std::array<std::uint16_t, kGroups>& out, std::size_t& n) {
  n = 0;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    // Only the final part of the side after "::" (or of the whole text) may be an IPv4 tail.
    if (colon == std::string_view::npos && last_side && part.find('.') != std::string_view::npos) {
      const auto v4 = ParseDotted(part);
      if (!v4 || n + 2 > kGroups) return false;
      out[n++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      out[n++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      return true;
    }
    const auto group = ParseHexGroup(part);
    if (!group || n == kGroups) return false;
    out[n++] = *group;
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    // Empty text on a side, as before a leading "::", returns zero groups; a leading single colon
    // fails as an empty group.
    if (text.empty()) return false;  // a trailing single colon
  }
  return true;
}

std::optional<IpAddress::V6Bytes> ParseV6(std::string_view text) {
  std::array<std::uint16_t, kGroups> head{}, tail{};
  std::size_t head_n = 0, tail_n = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head, head_n) || head_n != kGroups) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!ParseGroups(text.substr(0, gap), false, head, head_n) || !ParseGroups(after, true, tail, tail_n) ||
        head_n + tail_n > kGroups - 1) {
      return std::nullopt;
    }
  }
  std::array<std::uint16_t, kGroups> groups{};
  std::copy_n(head.begin(), head_n, groups.begin());
  // Right-aligns the tail groups, leaving the groups between the two sides zero.
  std::copy_n(tail.begin(), tail_n, groups.end() - static_cast<std::ptrdiff_t>(tail_n));
  IpAddress::V6Bytes bytes{};
  for (std::size_t g = 0; g < kGroups; ++g) {
    bytes[2 * g] = static_cast<std::uint8_t>(groups[g] >> 8);
    bytes[2 * g + 1] = static_cast<std::uint8_t>(groups[g]);
  }
  return bytes;
}

std::optional<std::uint32_t> ParseScope(std::string_view digits) {
  std::uint32_t scope = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return scope;
}

}  // namespace

IpAddress IpAddress::V6(std::span<const std::uint8_t, 16> b, std::uint32_t scope) {
  IpAddress a;
  // Keeps only the last four bytes and leaves the family as V4, so any scope is dropped.
  if (Ipv4Mapped(b)) {
    std::copy_n(b.begin() + 12, 4, a.bytes_.begin());
    return a;
  }
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.family_ = AddressFamily::V6;
  if (a.link_local()) a.scope_ = scope;
  return a;
}

std::size_t FormatAddress(const IpAddress& address, char (&out)[kAddressTextSize]) {
  // Leaves the last byte of out for the NUL.
  char* const end = out + kAddressTextSize - 1;
  char* at = address.v6() ? FormatV6(address.bytes(), out, end) : FormatV4(address.bytes(), out, end);
  if (address.scope() != 0) {
    *at++ = '%';
    at = std::to_chars(at, end, address.scope()).ptr;
  }
  *at = '\0';
  return static_cast<std::size_t>(at - out);
}

std::string AddressText(const IpAddress& address) {
  char text[kAddressTextSize];
  return std::string(text, FormatAddress(address, text));
}

std::optional<IpAddress> ParseAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = ParseDotted(text);
    if (!v4) return std::nullopt;
    return IpAddress::V4(*v4);
  }
  const std::size_t percent = text.find('%');
  const auto bytes = ParseV6(text.substr(0, percent));
  if (!bytes) return std::nullopt;
  const IpAddress address = IpAddress::V6(*bytes);
  if (percent == std::string_view::npos) return address;
  const auto scope = ParseScope(text.substr(percent + 1));
  // A scope on an address that is not link-local fails the parse rather than being dropped.
  if (!scope || !address.link_local()) return std::nullopt;
  return address.WithScope(*scope);
}

}  // namespace tov
