/*
 * Converts between UTF-16 and UTF-8 one code point at a time. The Next functions decode a single
 * point, replacing anything malformed with U+FFFD, and Encode writes it back out. The buffer
 * converters stop before a character whose encoding would not leave room for the terminating NUL.
 */
#include "common/utf.h"

namespace tov {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::size_t EncodedSize(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void Encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
  } else if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point of UTF-16 at `i`, advancing `i`.
char32_t NextUtf16(std::u16string_view in, std::size_t& i) {
  char32_t c = in[i++];
  // A high surrogate needs a low one right after it. For D83D DE00, the result is 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600.
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
      return 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00);
    }
    return kReplacement;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return kReplacement;
  return c;
}

// Decodes one code point of UTF-8 at `i`, advancing `i`.
char32_t NextUtf8(std::string_view in, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(in[i++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte sets how many continuation bytes follow and the smallest value that length may
  // encode.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte, or a lead of 0xF8 or above, uses up just that one byte.
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= in.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(in[i]);
    // The offending byte is not consumed, so the next call decodes it as a lead of its own.
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  // Rejects overlong forms, values past U+10FFFF and encoded surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  return c;
}

}  // namespace

std::size_t Utf16ToUtf8(std::u16string_view in, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = NextUtf16(in, i);
    const std::size_t len = EncodedSize(c);
    // The + 1 keeps room for the NUL written after the loop.
    if (n + len + 1 > cap) break;
    Encode(c, out + n);
    n += len;
  }
  out[n] = '\0';
  return n;
}

std::size_t Utf8ToUtf16(std::string_view in, char16_t* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = NextUtf8(in, i);
    // Code points above the Basic Multilingual Plane need a surrogate pair.
    const std::size_t len = c >= 0x10000 ? 2 : 1;
    if (n + len + 1 > cap) break;
    if (len == 2) {
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(c);
    }
  }
  out[n] = u'\0';
  return n;
}

std::string ToUtf8(std::u16string_view in) {
  // Three bytes per unit is enough, because a pair of units encodes to only four bytes.
  std::string s(in.size() * 3 + 1, '\0');
  s.resize(Utf16ToUtf8(in, s.data(), s.size()));
  return s;
}

std::u16string ToUtf16(std::string_view in) {
  // Each UTF-8 byte yields at most one unit, and a four-byte sequence yields two.
  std::u16string s(in.size() + 1, u'\0');
  s.resize(Utf8ToUtf16(in, s.data(), s.size()));
  return s;
}

}  // namespace tov
