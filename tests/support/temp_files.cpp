/*
 * The same helpers with string paths: a mkdtemp folder under /tmp removed with its contents on
 * destruction, writes and reads of whole files in binary mode, and ScopedEnv, which sets an
 * environment variable for its lifetime.
 */
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tov::test {

TempDir::TempDir() {
  char pattern[] = "/tmp/tovtest.XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern itself, so pattern becomes the folder's path.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors land in ec, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  // trunc replaces any earlier content of the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_value_ = old != nullptr;
  // The value is copied now, because setenv may change the storage getenv returned.
  old_value_ = had_value_ ? old : "";
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // A variable that had no value before is removed again, not left set to an empty string.
  if (had_value_) {
    ::setenv(name_, old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace tov::test
