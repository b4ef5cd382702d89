// The SESSION_SETUP security buffers of the recorded Kerberos sign-ins
// (tests/fixtures/kerberos_tokens.txt, from kerberos_sessions.pcap) by frame
// number, with their capture times.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/capture_time.h"

namespace tov {

namespace test {

struct KerberosToken {
  tov::CaptureTime at;
  std::vector<std::uint8_t> bytes;
};

// Frames 17 and 149: alice's AP-REQs (her first and her encrypted
// sign-in); 32 and 164: the server's AP-REPs answering them.
const std::map<int, KerberosToken>& KerberosTokens();

}  // namespace test

}  // namespace tov
