/*
 * Reads decimal text in two ways. WholeNumber accepts only a complete number and uses
 * std::from_chars. The ParseDecimal and ParseUnsigned64 functions read the way the C library does:
 * they skip leading whitespace, take one optional sign and stop at the first non-digit. Both
 * signed widths share one template.
 */
#include "common/decimal.h"

#include <charconv>
#include <limits>

namespace tov {
namespace {

template <typename T>
T ParseClamped(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range is the larger one.
  constexpr T kMin = std::numeric_limits<T>::min();
  constexpr T kMax = std::numeric_limits<T>::max();
  T value = 0;
  bool clamped = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const T digit = static_cast<T>(text[i] - '0');
    // Stops before value * 10 - digit would fall below kMin; dividing first keeps the test itself
    // from overflowing. For 32 bits, after -214748364 a digit 9 gives a limit of -214748363 and
    // clamps, while a digit 8 is let through and yields kMin exactly.
    if (value < (kMin + digit) / 10) {
      clamped = true;
      break;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (clamped) return negative ? kMin : kMax;
  if (negative) return value;
  // kMin has no positive counterpart, so "2147483648" for 32 bits becomes kMax, while
  // "-2147483648" keeps kMin.
  return value == kMin ? kMax : static_cast<T>(-value);
}

}  // namespace

std::optional<std::int64_t> WholeNumber(std::string_view text) {
  // std::from_chars takes no plus sign, so it is stripped first, and a text of only "+" is left
  // empty and rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::int64_t ParseDecimal64(std::string_view text) { return ParseClamped<std::int64_t>(text); }

std::uint64_t ParseUnsigned64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // An overflowing value returns kMax before the sign is applied, even after a minus.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  // Unsigned subtraction wraps, so "-1" gives 2^64 - 1.
  return negative ? 0 - value : value;
}
std::int32_t ParseDecimal32(std::string_view text) { return ParseClamped<std::int32_t>(text); }

}  // namespace tov
