/*
 * Reads operator input line by line from standard input with the C stdio calls, and reports
 * whether standard error is a terminal.
 */
#include "platform/console_input.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tov::platform {

ConsoleNumber ReadConsoleNumber() {
  ConsoleNumber result;
  char line[256];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    result.end_of_input = true;
    return result;
  }
  // The rest of an overlong line is no second entry.
  if (std::strchr(line, '\n') == nullptr) {
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
    }
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(line, &end, 10);
  // A line with no digits, such as an empty one, leaves number empty and end_of_input false.
  if (end == line) return result;
  // Out-of-range input is clamped by its sign, so "-5000000000" gives INT32_MIN and "9999999999"
  // gives INT32_MAX.
  if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
    result.number = value < 0 ? INT32_MIN : INT32_MAX;
  } else {
    result.number = static_cast<std::int32_t>(value);
  }
  return result;
}

void KeyWait() {
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tov::platform
