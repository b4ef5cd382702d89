/*
 * The constructor blocks SIGINT and SIGTERM before starting the watcher, so the watcher inherits
 * that mask and takes the signals only through sigtimedwait. The destructor sets done_, joins the
 * watcher and then restores the old mask.
 */
#include "platform/stop_signals.h"

#include <ctime>

namespace tov::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignalsInThisThread() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  done_ = true;
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void StopSignals::Watch() {
  const sigset_t set = StopSet();
  // A short wait, so that the destructor is never kept waiting for a signal.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!done_) {
    // This yields the signal number on arrival and -1 on timeout, so the loop rechecks done_ about
    // every 100 ms.
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      on_stop_();
      return;
    }
  }
}

}  // namespace tov::platform
