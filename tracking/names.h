// Names as clients send them, held whole in growable buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tov {

// `out` = the UTF-16LE text of `bytes` up to its first NUL; an odd trailing
// byte is ignored. Reuses `out`'s storage.
void AssignUtf16le(std::u16string& out, std::span<const std::uint8_t> bytes);

}  // namespace tov
