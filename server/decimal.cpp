/*
 * One template parses both widths, clamping to the type's range.
 */
#include "server/decimal.h"

#include <limits>

namespace tov {
namespace {

template <typename T>
T ParseClamped(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // Only one sign is taken: "+-5" stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range is the larger one.
  constexpr T kMin = std::numeric_limits<T>::min();
  constexpr T kMax = std::numeric_limits<T>::max();
  T value = 0;
  bool clamped = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const T digit = static_cast<T>(text[i] - '0');
    // This tests value*10 - digit < kMin without overflowing. For int32, after -214748364 a digit
    // 8 gives (kMin+8)/10 = -214748364, which is not less, so value becomes kMin. A digit 9 gives
    // -214748363, so the result is clamped.
    if (value < (kMin + digit) / 10) {
      clamped = true;
      break;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (clamped) return negative ? kMin : kMax;
  if (negative) return value;
  // -kMin does not fit in T, so "2147483648" for int32 reaches kMin and returns kMax.
  return value == kMin ? kMax : static_cast<T>(-value);
}

}  // namespace

std::int64_t ParseDecimal64(std::string_view text) { return ParseClamped<std::int64_t>(text); }
std::int32_t ParseDecimal32(std::string_view text) { return ParseClamped<std::int32_t>(text); }

}  // namespace tov
