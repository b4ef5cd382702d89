/*
 * Moves descriptors 1 and 0 onto two temporary files with dup/dup2 in the constructor and puts the
 * saved descriptors back in the destructor, so stdout and stdin keep their FILE objects while
 * their bytes go to and come from files. Stdout is flushed and stdin purged at each swap, so no
 * buffered bytes cross from one target to the other.
 */
#include "support/console_capture.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tov {

namespace test {

namespace {

// Returns a duplicate of the original descriptor for Restore; the opened file is closed once dup2
// has put it on fd.
int Redirect(int fd, const std::string& path, int flags) {
  const int saved = ::dup(fd);
  const int file = ::open(path.c_str(), flags, 0600);
  if (saved < 0 || file < 0) throw std::runtime_error("cannot redirect to " + path);
  ::dup2(file, fd);
  ::close(file);
  return saved;
}

void Restore(int fd, int saved) {
  ::dup2(saved, fd);
  ::close(saved);
}

}  // namespace

ConsoleCapture::ConsoleCapture(const std::string& input) {
  // mkstemp fills in the Xs and creates each file; only the names are kept, and Redirect opens the
  // files again.
  char out_template[] = "/tmp/tov-console-XXXXXX";
  char in_template[] = "/tmp/tov-input-XXXXXX";
  ::close(::mkstemp(out_template));
  ::close(::mkstemp(in_template));
  out_path_ = out_template;
  in_path_ = in_template;
  WriteFile(in_path_, input);
  // Flushed first, so output buffered before the capture reaches the real stdout and not the file.
  std::fflush(stdout);
  saved_stdout_ = Redirect(STDOUT_FILENO, out_path_, O_WRONLY | O_TRUNC);
  // Input that stdin buffered from elsewhere must not be read here.
  __fpurge(stdin);
  saved_stdin_ = Redirect(STDIN_FILENO, in_path_, O_RDONLY);
  std::clearerr(stdin);
}

ConsoleCapture::~ConsoleCapture() {
  std::fflush(stdout);
  Restore(STDOUT_FILENO, saved_stdout_);
  __fpurge(stdin);
  Restore(STDIN_FILENO, saved_stdin_);
  std::clearerr(stdin);
  std::remove(out_path_.c_str());
  std::remove(in_path_.c_str());
}

std::string ConsoleCapture::Output() {
  std::fflush(stdout);
  return ReadFile(out_path_);
}

std::string ConsoleCapture::UnreadInput() {
  std::string rest;
  // Reads through stdin's FILE buffer to end of file, so what it returns is consumed.
  for (int c; (c = std::getchar()) != EOF;) rest.push_back(static_cast<char>(c));
  return rest;
}

}  // namespace test

}  // namespace tov
