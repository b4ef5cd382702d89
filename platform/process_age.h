// How long a process of this machine has been running.
#pragma once

#include <cstdint>
#include <optional>

namespace tov::platform {

// Whole seconds since process `pid` started, from its start time against the
// time since boot; nothing when the process or the figures cannot be read.
std::optional<std::int64_t> ProcessAgeSeconds(std::int64_t pid);

}  // namespace tov::platform
