// libFuzzer target over one SESSION_SETUP security buffer: the NTLMSSP
// AUTHENTICATE message found in it, raw or in SPNEGO/GSS-API, read for its
// user and for what gives the session key.
#include <cstddef>
#include <cstdint>
#include <span>

#include "smb2/ntlmssp.h"

namespace {

bool Within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> buffer(data, size);
  if (const auto user = tov::smb2::NtlmAuthenticateUser(buffer)) {
    // The names are views into the buffer.
    if (!Within(user->domain, buffer) || !Within(user->user, buffer)) __builtin_trap();
    tov::smb2::NtlmUserName(*user);
  }
  tov::smb2::NtlmAuthenticateKeyExchange(buffer);
  return 0;
}
