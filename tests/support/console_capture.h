// Puts this process's standard output, and optionally its standard input,
// on temporary files for the life of the object, so that tests can script
// the operator's input and compare the console dialogue byte for byte.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tov {

namespace test {

class ConsoleCapture {
 public:
  explicit ConsoleCapture(const std::string& input = "");
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything written to standard output so far.
  std::string Output();
  // Standard input not read yet.
  std::string UnreadInput();

 private:
  int saved_stdout_;
  int saved_stdin_;
  std::string out_path_;
  std::string in_path_;
};

// What `fn` writes to the console. Check results after the call: a failure
// reported while the console is redirected would land in the capture.
template <typename Fn>
std::string ConsoleOf(Fn&& fn, const std::string& input = "") {
  ConsoleCapture console(input);
  fn();
  return console.Output();
}

}  // namespace test

}  // namespace tov
