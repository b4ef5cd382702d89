/*
 * Decodes little-endian UTF-16 units byte pair by byte pair, and stops at the first NUL unit or
 * the last whole pair.
 */
#include "tracking/names.h"

namespace tov {

void AssignUtf16le(std::u16string& out, std::span<const std::uint8_t> bytes) {
  out.clear();
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == u'\0') break;
    out.push_back(c);
  }
}

}  // namespace tov
