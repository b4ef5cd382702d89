// The program's locale: the Japanese one where the system has it, so that
// the C library's character handling is UTF-8 either way.
#pragma once

namespace tov::platform {

// Sets every category to "ja_JP.UTF-8" when present, else "C.UTF-8".
// Returns the name set, or nullptr when neither exists (the "C" locale
// stays).
const char* SetProgramLocale();

}  // namespace tov::platform
