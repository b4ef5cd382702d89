// Running the real tovagent the way an operator does: from its own folder
// (the settings file is looked up beside the executable), with a chosen
// working folder and standard input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace tov {

namespace test {

namespace fs = std::filesystem;

struct AgentRun {
  std::string out;  // everything written to standard output
  int status = -1;  // exit status as the shell sees it (0-255)
};

// Copies tovagent into `exe_dir` (when not there yet) and runs it in `cwd`
// with `input` as its whole standard input. A run that hangs is stopped
// after a generous limit, so that a fault shows as a failure, not a hang.
inline AgentRun RunAgent(const fs::path& exe_dir, const std::string& input, const fs::path& cwd) {
  const fs::path exe = exe_dir / "tovagent";
  if (!fs::exists(exe)) fs::copy_file(TOV_AGENT_BIN, exe);
  TempDir io;
  WriteFile(io.path() / "in", input);
  const std::string cmd = "cd '" + cwd.string() + "' && timeout 60 '" + exe.string() + "' <'" +
                          (io.path() / "in").string() + "' >'" + (io.path() / "out").string() + "'; echo $? >'" +
                          (io.path() / "rc").string() + "'";
  (void)std::system(cmd.c_str());
  AgentRun run;
  run.out = ReadFile(io.path() / "out");
  const std::string rc = ReadFile(io.path() / "rc");
  run.status = rc.empty() ? -1 : std::stoi(rc);
  return run;
}

inline AgentRun RunAgent(const fs::path& dir, const std::string& input) { return RunAgent(dir, input, dir); }

// What the program shows at start and on every menu pass.
inline const std::string kStartLine = "------------ Start TOVagent ------------\n";
inline const std::string kMenu =
    "\n1) Device Setup\n2) Option List\n3) AutoRun Setup\n4) Start Tovwatch\n5) Exit\nMenu number (1-4):";
// The line end after a typed choice, then choice 5.
inline const std::string kExit = "\nINFO : exit the application.\n\n";

}  // namespace test

}  // namespace tov
