// Names that compare without regard to ASCII case, as Samba, Windows and
// the settings file compare them (share, section, key, domain and pipe
// names); other characters must be equal.
#pragma once

#include <algorithm>
#include <string_view>

namespace tov {

template <typename Char>
bool EqualIgnoringAsciiCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  const auto lower = [](Char c) { return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](Char x, Char y) { return lower(x) == lower(y); });
}

inline bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return EqualIgnoringAsciiCase<char>(a, b);
}
inline bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return EqualIgnoringAsciiCase<char16_t>(a, b);
}

}  // namespace tov
