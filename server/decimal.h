// Decimal text to integer as the C library reads it: leading blanks, an
// optional sign, digits up to the first other character; no digits give 0;
// values beyond the signed range of the width are clamped.
#pragma once

#include <cstdint>
#include <string_view>

namespace tov {

std::int64_t ParseDecimal64(std::string_view text);
std::int32_t ParseDecimal32(std::string_view text);

}  // namespace tov
