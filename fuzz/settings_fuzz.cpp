// libFuzzer target over the settings file's reader and writer: one input is
// the file's text after two bytes that pick, among the keys the program
// reads, one to write as the menu writes it and one to watch. The new text
// must read back the written value, and the watched key as before.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

struct SettingKey {
  const char* section;
  const char* key;
};

// The keys the program reads (app/options.cpp and the run's settings).
constexpr std::array<SettingKey, 27> kKeys = {{
    {"Option", "DataLogFileFullPath"}, {"Option", "ErrorLogFileFullPath"}, {"Option", "DebugLogFileFullPath"},
    {"Option", "AutoRun"},             {"Option", "PCAP_ReadTimeout"},     {"Option", "AccessDataCnt"},
    {"Option", "SessionSetupCnt"},     {"Option", "SmbOpenFileCnt"},       {"Option", "DBGmode"},
    {"Option", "DeviceSetNo"},         {"Server", "StateFile"},            {"Server", "SmbStatusPath"},
    {"Server", "SmbConfPath"},         {"Server", "SessionRefreshMs"},     {"Server", "SessionQueriesPerSec"},
    {"Server", "NameCacheSec"},        {"Capture", "DeviceName"},          {"Capture", "BufferMiB"},
    {"Capture", "QueueMiB"},           {"Capture", "DecideDelayMs"},       {"Capture", "MaxConnections"},
    {"Capture", "IdleConnectionSec"},  {"Output", "JsonLog"},              {"Output", "MetricsFile"},
    {"Output", "RefusedRequests"},     {"Keys", "NtHashes"},               {"Keys", "Keytab"},
}};

constexpr std::string_view kWritten = "4096";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const SettingKey& written = kKeys[data[0] % kKeys.size()];
  const SettingKey& watched = kKeys[data[1] % kKeys.size()];
  const auto watched_before = tov::platform::ProfileValueIn(text, watched.section, watched.key);
  tov::platform::ProfileIntIn(text, written.section, written.key, 0);
  const std::string after = tov::platform::ProfileTextWithKey(text, written.section, written.key, kWritten);
  if (tov::platform::ProfileValueIn(after, written.section, written.key) != kWritten) __builtin_trap();
  if (&watched != &written && tov::platform::ProfileValueIn(after, watched.section, watched.key) != watched_before) {
    __builtin_trap();
  }
  return 0;
}
