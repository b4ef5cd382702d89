// Decimal text as the program reads it. ParseDecimal: as the C library reads it: leading blanks, an
// optional sign, digits up to the first other character; no digits give 0;
// values beyond the signed range of the width are clamped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tov {

// The whole text as a decimal number: an optional sign and digits only,
// within the range of 64 bits; nothing otherwise.
std::optional<std::int64_t> WholeNumber(std::string_view text);

std::int64_t ParseDecimal64(std::string_view text);
std::int32_t ParseDecimal32(std::string_view text);
// The same for an unsigned 64-bit number (a session id, a count): digits
// beyond its range are clamped at its maximum, and a minus sign negates
// modulo 2^64, as strtoull reads it.
std::uint64_t ParseUnsigned64(std::string_view text);

}  // namespace tov
