#include "platform/child_process.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tov::platform {
namespace {

// How a child that waitpid reported ended: its exit code, or the signal
// that ended it.
void TakeWaitStatus(int status, ChildRun& run) {
  if (WIFEXITED(status)) {
    run.outcome = ChildRun::Outcome::Exited;
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.outcome = ChildRun::Outcome::Signalled;
    run.exit_code = WTERMSIG(status);
  }
}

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

// What the tools need of the agent's environment: where programs are, and
// the language, character set and time zone of their output. Nothing else
// of the agent's (credentials, test or debugging settings) reaches them.
bool PassesToChild(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"PATH=", "LANG=", "TZ="};
  for (const std::string_view name : kNames) {
    if (entry.starts_with(name)) return true;
  }
  return entry.starts_with("LC_") && entry.find('=') != std::string_view::npos;
}

std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (PassesToChild(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// posix_spawn reports a failed exec as its own result (glibc), so a missing
// program is told apart from one that ran and failed.
int Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t& pid,
          const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // The capture socket, the logs and whatever else the agent holds open
  // (with or without close-on-exec) stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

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
  std::vector<char*> env = ChildEnvironment();
  env.pop_back();
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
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

// Standard error is only ever read for a line or two of diagnosis; past
// this it is read and dropped, so that a chatty tool never blocks on it.
constexpr std::size_t kMaxErrorOutput = 64u << 10;

// Reads standard output and standard error until the first ends; the
// child's end of output is the end of its standard output.
ReadEnd ReadAll(int out_fd, int err_fd, Clock::time_point deadline, std::size_t max_output, ChildRun& run) {
  char buf[65536];
  bool err_open = true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyNow()).count();
    if (left <= 0) return ReadEnd::TimedOut;
    pollfd p[2] = {{out_fd, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadEnd::TimedOut;
    if (p[1].revents != 0) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) err_open = false;
      if (n > 0) run.errors.append(buf, std::min(static_cast<std::size_t>(n), kMaxErrorOutput - run.errors.size()));
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadEnd::Eof;
    if (run.output.size() + static_cast<std::size_t>(n) > max_output) return ReadEnd::TooLarge;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
}

// Whatever standard error still holds once standard output has ended.
void ReadRemainingErrors(int err_fd, ChildRun& run) {
  char buf[4096];
  for (;;) {
    pollfd p{err_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    const ssize_t n = ::read(err_fd, buf, sizeof buf);
    if (n <= 0) return;
    run.errors.append(buf, std::min(static_cast<std::size_t>(n), kMaxErrorOutput - run.errors.size()));
  }
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, int time_limit_ms, std::size_t max_output) {
  ChildRun run;
  if (argv.empty()) {
    run.error_number = EINVAL;
    return run;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error_number = errno;
    return run;
  }
  Fd read_end(out[0]);
  Fd write_end(out[1]);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    run.error_number = errno;
    return run;
  }
  Fd err_read_end(err[0]);
  Fd err_write_end(err[1]);
  pid_t pid = -1;
  const auto deadline = SteadyNow() + std::chrono::milliseconds(time_limit_ms);
  if (const int rc = Spawn(argv, write_end.get(), err_write_end.get(), pid); rc != 0) {
    run.error_number = rc;
    return run;
  }
  // The child holds the only writers now: their ends are our EOFs.
  write_end.reset();
  err_write_end.reset();

  const ReadEnd end = ReadAll(read_end.get(), err_read_end.get(), deadline, max_output, run);
  ReadRemainingErrors(err_read_end.get(), run);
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
      ReadRemainingErrors(err_read_end.get(), run);
      TakeWaitStatus(status, run);
      return run;
    }
    if (done < 0 && errno != EINTR) {
      run.outcome = ChildRun::Outcome::Signalled;
      return run;
    }
    if (SteadyNow() >= deadline) {
      ::kill(-pid, SIGKILL);
      Reap(pid);
      run.outcome = ChildRun::Outcome::TimedOut;
      run.output.clear();
      return run;
    }
    ReadRemainingErrors(err_read_end.get(), run);  // a child blocked on a full pipe would never end
    ::usleep(1000);
  }
}

StartedChild StartChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  StartedChild started;
  if (argv.empty()) {
    started.error_number = EINVAL;
    return started;
  }
  // The child's own descriptors, closed here once it holds them.
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_out.get() < 0) {
    started.error_number = errno;
    return started;
  }
  pid_t pid = -1;
  if (const int rc = Spawn(argv, null_out.get(), null_out.get(), pid, extra_env); rc != 0) {
    started.error_number = rc;
    return started;
  }
  started.pid = pid;
  return started;
}

std::optional<ChildRun> EndedChild(int pid) {
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) return std::nullopt;
  ChildRun run;
  if (done < 0) {
    // Reaped elsewhere: nothing more will ever be known of it.
    run.outcome = ChildRun::Outcome::Signalled;
    return run;
  }
  TakeWaitStatus(status, run);
  return run;
}

void KillChild(int pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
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
