// Every input kept from the fuzz target, and its seeds' edge cases, handled
// again under the test build (with the sanitizers in the sanitized build).
// The testparm that network paths would ask for is pointed at nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/frame_input.h"
#include "support/console_capture.h"
#include "support/log_files.h"

namespace tov {

namespace {

TEST(FuzzRegressions, KeptInputsAreDroppedOrHandledWithoutFault) {
  const std::filesystem::path dir = std::filesystem::path(TOV_SOURCE_DIR) / "tests/fixtures/fuzz-regressions";
  tov::test::LogFiles logs;
  int replayed = 0;
  tov::test::ConsoleOf([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      const std::string bytes = tov::test::ReadFile(entry.path().string());
      const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      tov::fuzz::HandleFuzzInput(input.data(), input.size());
      ++replayed;
    }
  });
  tov::logs::SetTraceLevel(0);
  tov::platform::SetSambaShareTools("/usr/bin/testparm", "");
  EXPECT_GT(replayed, 0);
}

}  // namespace

}  // namespace tov
