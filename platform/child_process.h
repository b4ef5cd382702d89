// Running a helper program (Samba's own tools) as a child process, without a
// shell, and taking what it writes to its standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tov::platform {

struct ChildRun {
  enum class Outcome {
    Exited,          // ran to its end; see exit_code
    NotStarted,      // the program could not be started (missing, not executable)
    TimedOut,        // killed when the time limit passed
    OutputTooLarge,  // killed when its output passed the bound
    Signalled,       // ended by a signal it did not get from us
  };
  Outcome outcome = Outcome::NotStarted;
  int exit_code = -1;      // with Exited
  int error_number = 0;    // with NotStarted: why
  std::string output;      // standard output, complete only with Exited
  std::string errors;      // the start of standard error (at most 64 KiB)
};

// Runs argv[0] (an absolute path) with the arguments argv[1..] and waits at
// most `time_limit_ms`. Standard input is empty; no other descriptor of the
// caller reaches the child, and of the environment only PATH, LANG, LC_* and
// TZ. The child runs in its own process group; on time-out or excess output
// the whole group is killed and the child is reaped before the call returns.
ChildRun RunChild(const std::vector<std::string>& argv, int time_limit_ms, std::size_t max_output);

// A short text for logs: "exited with status 2", "timed out after 5000 ms"...
std::string DescribeChildRun(const ChildRun& run, int time_limit_ms);

// A child that runs beside the caller, who never waits for it: started, then
// looked at now and then until it has ended, or killed.
struct StartedChild {
  int pid = -1;          // with error_number 0
  int error_number = 0;  // why it could not be started
};

// Starts argv[0] (an absolute path) with argv[1..] in a process group of its
// own, as RunChild does, with `extra_env` ("NAME=value" entries) after the
// entries of the caller's environment RunChild passes on. Standard input,
// output and error are /dev/null. Nothing is waited for.
StartedChild StartChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// The end of a child StartChild started, reaped: Exited (exit_code) or
// Signalled (exit_code is the signal). Nothing while it runs.
std::optional<ChildRun> EndedChild(int pid);

// Kills the child's whole process group (SIGKILL); EndedChild then reaps it.
void KillChild(int pid);

}  // namespace tov::platform
