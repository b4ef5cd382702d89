// Operator input from the console (standard input).
#pragma once

#include <cstdint>
#include <optional>

namespace tov::platform {

struct ConsoleNumber {
  bool end_of_input = false;            // nothing more can be read
  std::optional<std::int32_t> number;   // the decimal number the line starts with
};

// Reads one line and takes the decimal integer at its start (leading blanks
// and a sign allowed, digits up to the first other character).
ConsoleNumber ReadConsoleNumber();

// The key wait: returns after one line (or key) of input, or at once at the
// end of input.
void KeyWait();

// Whether standard error is a terminal, which a person watches: only then
// is it worth a progress line.
bool StandardErrorIsTerminal();

}  // namespace tov::platform
