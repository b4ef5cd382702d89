// A stop signal must reach the stop watcher even when worker threads were
// started before it: a thread that does not block the signal would take
// it with the default action, and the program would end with its queue
// undecided.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "platform/stop_signals.h"
#include "server/name_resolver.h"
#include "server/session_view.h"

namespace tov {

namespace {

// Answers every query with no rows and counts them.
class EmptySource final : public tov::StateSource {
 public:
  void Query(tov::StateQuery, tov::CaptureTime, tov::RowVisitor&) override { ++queries; }
  std::atomic<int> queries{0};
};

void AwaitTrue(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs in the death test's child: workers first, then the watcher, then the
// signal; exit 0 only when the watcher got it.
void WorkersThenStopSignal(int signal) {
  std::atomic<int> lookups{0};
  tov::NameResolver names(tov::NameResolver::Mode::Background, {300}, [&](const tov::IpAddress&) {
    ++lookups;
    return std::string();
  });
  names.Prefetch(tov::IpAddress::V4({10, 0, 0, 1}));
  EmptySource source;
  tov::SessionView view(source, {});
  // Both workers have run, so they are past their start.
  AwaitTrue([&] { return lookups > 0 && source.queries > 0; });
  std::atomic<bool> stopped{false};
  tov::platform::StopSignals signals([&] { stopped = true; });
  kill(getpid(), signal);
  AwaitTrue([&] { return stopped.load(); });
  std::_Exit(stopped ? 0 : 3);
}

TEST(StopSignalsDeathTest, WorkersStartedEarlierLeaveTheSignalToTheWatcher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(WorkersThenStopSignal(signal), testing::ExitedWithCode(0), "") << "signal " << signal;
  }
}

}  // namespace

}  // namespace tov
