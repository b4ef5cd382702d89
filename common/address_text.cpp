#include "common/address_text.h"

#include <charconv>

namespace tov {

std::size_t FormatDottedIpv4(const Ipv4Bytes& address, char (&out)[kDottedIpv4Size]) {
  char* at = out;
  char* const end = out + kDottedIpv4Size - 1;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) *at++ = '.';
    at = std::to_chars(at, end, address[i]).ptr;
  }
  *at = '\0';
  return static_cast<std::size_t>(at - out);
}

std::string DottedIpv4(const Ipv4Bytes& address) {
  char text[kDottedIpv4Size];
  return std::string(text, FormatDottedIpv4(address, text));
}

std::optional<Ipv4Bytes> ParseDottedIpv4(std::string_view text) {
  Ipv4Bytes address{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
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

}  // namespace tov
