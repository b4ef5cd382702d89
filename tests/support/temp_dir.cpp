/*
 * Makes a scratch folder under /tmp with a unique name and removes it with everything in it on
 * destruction. The other helpers read and write whole files in binary mode, and ScopedEnv sets an
 * environment variable and later restores or unsets it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tov {

namespace test {

TempDir::TempDir() {
  char name[] = "/tmp/tov-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in the buffer, so name holds the created path.
  if (::mkdtemp(name) == nullptr) throw std::runtime_error("cannot create a scratch folder");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_value_ = old != nullptr;
  // The old value is copied before setenv, which may change the storage getenv pointed to.
  old_value_ = had_value_ ? old : "";
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_, old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace test

}  // namespace tov
