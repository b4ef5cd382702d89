// Fixed-capacity UTF-16 text, the form in which the records hold names,
// addresses, ports and paths. N is the capacity in code units including the
// terminating NUL, so at most N-1 units of text fit. Every operation that
// could overflow truncates at the capacity instead.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/utf.h"

namespace tov {

template <std::size_t N>
class WText {
  static_assert(N >= 1);

 public:
  static constexpr std::size_t kCapacity = N;
  static constexpr std::size_t kMaxLength = N - 1;
  static constexpr std::size_t npos = std::u16string_view::npos;

  WText() = default;
  explicit WText(std::u16string_view s) { assign(s); }

  const char16_t* c_str() const { return units_.data(); }
  std::size_t size() const { return std::u16string_view(units_.data()).size(); }
  bool empty() const { return units_[0] == u'\0'; }
  std::u16string_view view() const { return std::u16string_view(units_.data()); }
  operator std::u16string_view() const { return view(); }

  void clear() { units_.fill(u'\0'); }

  void assign(std::u16string_view s) {
    clear();
    append(s);
  }

  // Appends as much of `s` as fits; a NUL inside `s` ends the text there.
  void append(std::u16string_view s) {
    std::size_t at = size();
    for (char16_t c : s) {
      if (at >= kMaxLength || c == u'\0') break;
      units_[at++] = c;
    }
    units_[at] = u'\0';
  }

  // Takes UTF-16LE bytes as a client sent them: an odd trailing byte is
  // ignored, and at most `max_units` (and never more than fit) are kept.
  void assign_utf16le(std::span<const std::uint8_t> bytes, std::size_t max_units = kMaxLength) {
    clear();
    const std::size_t units = std::min({bytes.size() / 2, max_units, kMaxLength});
    std::size_t at = 0;
    for (std::size_t i = 0; i < units; ++i) {
      const auto c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      if (c == u'\0') break;
      units_[at++] = c;
    }
  }

  void assign_utf8(std::string_view s) {
    clear();
    Utf8ToUtf16(s, units_.data(), N);
  }

  std::size_t find(std::u16string_view s) const { return view().find(s); }
  bool contains(std::u16string_view s) const { return find(s) != npos; }
  bool starts_with(std::u16string_view s) const { return view().starts_with(s); }

  // Ends the text at `pos` (no effect past its end).
  void cut(std::size_t pos) {
    if (pos < N) std::fill(units_.begin() + pos, units_.end(), u'\0');
  }

  // Replaces every occurrence of one unit by another.
  void replace_all(char16_t from, char16_t to) {
    for (auto& c : units_) {
      if (c == u'\0') break;
      if (c == from) c = to;
    }
  }

  template <std::size_t M>
  bool operator==(const WText<M>& other) const {
    return view() == other.view();
  }
  bool operator==(std::u16string_view s) const { return view() == s; }

 private:
  std::array<char16_t, N> units_{};
};

static_assert(std::is_trivially_copyable_v<WText<128>>);

// The UTF-8 form of a text in a buffer on the stack, for the places where it
// is written out. Every UTF-16 unit takes at most three UTF-8 bytes.
template <std::size_t N>
class Utf8Text {
 public:
  explicit Utf8Text(std::u16string_view s) { Utf16ToUtf8(s, bytes_.data(), bytes_.size()); }
  const char* c_str() const { return bytes_.data(); }

 private:
  std::array<char, 3 * N + 1> bytes_{};
};

template <std::size_t N>
Utf8Text<N> U8(const WText<N>& t) {
  return Utf8Text<N>(t.view());
}

}  // namespace tov
