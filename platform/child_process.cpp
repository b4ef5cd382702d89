#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace tov::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn reports a failed exec as its own result (glibc), so a missing
// program is told apart from one that ran and failed.
int Spawn(const std::vector<std::string>& argv, int out_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that a time-out kills whatever the tool started;
  // default signal actions and an empty mask, whatever the caller has set.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

enum class ReadEnd { Eof, TimedOut, TooLarge };

ReadEnd ReadAll(int fd, Clock::time_point deadline, std::size_t max_output, std::string& out) {
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadEnd::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::TimedOut;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::Eof;
    if (out.size() + static_cast<std::size_t>(n) > max_output) return ReadEnd::TooLarge;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, int time_limit_ms, std::size_t max_output) {
  ChildRun run;
  if (argv.empty()) {
    run.error_number = EINVAL;
    return run;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.error_number = errno;
    return run;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  pid_t pid = -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
  if (const int rc = Spawn(argv, write_end.get(), pid); rc != 0) {
    run.error_number = rc;
    return run;
  }
  write_end.reset();  // the child holds the only writer now: its end is our EOF

  const ReadEnd end = ReadAll(read_end.get(), deadline, max_output, run.output);
  if (end != ReadEnd::Eof) {
    ::kill(-pid, SIGKILL);
    Reap(pid);
    run.outcome = end == ReadEnd::TimedOut ? ChildRun::Outcome::TimedOut : ChildRun::Outcome::OutputTooLarge;
    run.output.clear();
    return run;
  }
  // Output is complete; the child may still be on its way out. Bound that
  // wait too, by polling its state until the deadline.
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        run.outcome = ChildRun::Outcome::Exited;
        run.exit_code = WEXITSTATUS(status);
      } else {
        run.outcome = ChildRun::Outcome::Signalled;
        run.exit_code = WTERMSIG(status);
      }
      return run;
    }
    if (done < 0 && errno != EINTR) {
      run.outcome = ChildRun::Outcome::Signalled;
      return run;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      Reap(pid);
      run.outcome = ChildRun::Outcome::TimedOut;
      run.output.clear();
      return run;
    }
    ::usleep(1000);
  }
}

std::string DescribeChildRun(const ChildRun& run, int time_limit_ms) {
  switch (run.outcome) {
    case ChildRun::Outcome::Exited:
      return "exited with status " + std::to_string(run.exit_code);
    case ChildRun::Outcome::NotStarted:
      return std::string("could not be started: ") + std::strerror(run.error_number);
    case ChildRun::Outcome::TimedOut:
      return "timed out after " + std::to_string(time_limit_ms) + " ms";
    case ChildRun::Outcome::OutputTooLarge:
      return "wrote more output than allowed";
    case ChildRun::Outcome::Signalled:
      return "ended by signal " + std::to_string(run.exit_code);
  }
  return "failed";
}

}  // namespace tov::platform
