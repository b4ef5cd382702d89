// The fake smbstatus and testparm of tests/fakes, linked into a folder of
// the test's own. The agent hands its children only a few environment
// variables, so the fakes read their settings from fake.env beside them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tov {

namespace test {

class FakeTools {
 public:
  explicit FakeTools(const TempDir& dir) : folder_(dir.path() / "tools") {
    std::filesystem::create_directory(folder_);
    for (const char* tool : {"smbstatus", "testparm"}) {
      std::filesystem::create_symlink(TOV_SOURCE_DIR "/tests/fakes/" + std::string(tool), folder_ / tool);
    }
  }
  std::string Path(const char* tool) const { return (folder_ / tool).string(); }

  std::optional<std::string> Get(const std::string& name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      vars_[name] = *value;
    } else {
      vars_.erase(name);
    }
    std::string text;
    for (const auto& [key, v] : vars_) text += key + "='" + Quoted(v) + "'\n";
    WriteFile(folder_ / "fake.env", text);
  }

 private:
  // Inside single quotes only the quote itself needs care.
  static std::string Quoted(const std::string& v) {
    std::string out;
    for (const char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  std::filesystem::path folder_;
  std::map<std::string, std::string> vars_;
};

// A setting of the fakes for the life of the object, like ScopedEnv.
class FakeEnv {
 public:
  FakeEnv(FakeTools& tools, const char* name, const std::string& value)
      : tools_(tools), name_(name), old_(tools.Get(name)) {
    tools_.Put(name_, value);
  }
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;
  ~FakeEnv() { tools_.Put(name_, old_); }

 private:
  FakeTools& tools_;
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test

}  // namespace tov
