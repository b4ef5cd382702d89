// The settings of the run loop: how the capture thread buffers frames, how
// long decisions wait, and how often the server is asked. Read at start from
// sections Capture and Server of the settings file; never written by the menu.
#pragma once

#include <cstdint>

namespace tov {

struct RunOptions {
  // [Capture]
  std::int32_t BufferMiB = 64;            // the kernel's capture buffer
  std::int32_t QueueMiB = 64;             // frames waiting for their decision
  std::int32_t DecideDelayMs = 2000;      // how old a frame is when it is decided
  std::int32_t MaxConnections = 65536;    // TCP connections followed at once
  std::int32_t IdleConnectionSec = 600;   // a connection without a segment for this long is forgotten
  // [Server]
  std::int32_t SessionRefreshMs = 5000;   // the session view is refreshed at least this often
  std::int32_t SessionQueriesPerSec = 4;  // and at most this often per second
  std::int32_t NameCacheSec = 300;        // how long a client's host name is kept
  // [Alert]
  std::int32_t AlertChangesPerMinute = 300;  // a session's changes a minute that alert; 0: none
};

extern RunOptions RunOption;

// Reads the keys from the settings file `path` (nullptr: none, every key
// takes its default). A value that is not a number or out of its range
// gives one error-log line and the default.
void RunOptionRead(const char* path);

}  // namespace tov
