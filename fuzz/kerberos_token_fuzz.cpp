// libFuzzer target over one SESSION_SETUP security buffer: the finding of
// the Kerberos AP-REQ and AP-REP in SPNEGO and GSS-API tokens. Seeds: the
// buffers of tests/fixtures/kerberos_tokens.txt.
#include <cstddef>
#include <cstdint>
#include <span>

#include "smb2/kerberos_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> buffer(data, size);
  for (const auto found : {tov::smb2::KerberosApReq(buffer), tov::smb2::KerberosApRep(buffer)}) {
    // What is found lies within the buffer.
    if (found && (found->data() < data || found->data() + found->size() > data + size)) __builtin_trap();
  }
  return 0;
}
