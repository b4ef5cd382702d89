// SIGINT and SIGTERM (the console's Ctrl+C, systemd's stop) as a request to
// stop, delivered on a thread of its own rather than in a signal handler, so
// that what stopping does may take locks and call libraries.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace tov::platform {

// For worker threads started before StopSignals exists: a stop signal the
// kernel hands to a thread that does not block it ends the program at once,
// before anything queued is decided.
void BlockStopSignalsInThisThread();

class StopSignals {
 public:
  // Blocks both signals in the calling thread and in every thread it starts
  // from now on; `on_stop` runs once, on the watcher thread, at the first.
  explicit StopSignals(std::function<void()> on_stop);
  // Stops the watcher and gives the calling thread its signal mask back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void Watch();

  std::function<void()> on_stop_;
  sigset_t previous_mask_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace tov::platform
