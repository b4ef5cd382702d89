// Conversions between the UTF-16 text the records hold and the UTF-8 the
// logs, console and file system speak. None of them allocates unless it
// returns a std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tov {

// Writes the UTF-8 form of `in` into `out` (capacity `cap` bytes, NUL
// included), stopping before a character that would not fit. Unpaired
// surrogates become U+FFFD. Returns the number of bytes written, NUL excluded.
std::size_t Utf16ToUtf8(std::u16string_view in, char* out, std::size_t cap);

// Writes the UTF-16 form of `in` into `out` (capacity `cap` units, NUL
// included), stopping before a character that would not fit. Invalid UTF-8
// bytes become U+FFFD. Returns the number of units written, NUL excluded.
std::size_t Utf8ToUtf16(std::string_view in, char16_t* out, std::size_t cap);

std::string ToUtf8(std::u16string_view in);
std::u16string ToUtf16(std::string_view in);

}  // namespace tov
