// For a test that cannot run without root or a tool: on a developer's
// machine it is skipped, but CI (CI=true) runs the suite as root under
// `unshare -n` with every tool installed, so there the same gap fails the
// test instead of letting the run pass without it.
//
//   if (!mounted) TOV_SKIP_OUTSIDE_CI() << "mounting a tmpfs is not allowed here";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace tov {

namespace test {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view v = ci;
  return v == "true" || v == "TRUE" || v == "True" || v == "1" || v == "yes";
}

}  // namespace test

// Returns from the test: skipped outside CI, failed in CI; the streamed text
// says why it could not run.
#define TOV_SKIP_OUTSIDE_CI()                                                                         \
  return GTEST_MESSAGE_(::tov::test::InCi() ? "cannot run, and with CI=true that fails the test:" : "", \
                        ::tov::test::InCi() ? ::testing::TestPartResult::kFatalFailure                  \
                                          : ::testing::TestPartResult::kSkip)

}  // namespace tov
