// The Kerberos messages of a sign-in, found in a SESSION_SETUP security
// buffer: the AP-REQ of the request and the AP-REP of the server's answer,
// each a GSS-API token of the Kerberos mechanism ([RFC 4121] 4.1), raw or
// as the mechanism token of SPNEGO ([RFC 4178] 4.2). Only their place is
// read here; libkrb5 reads the messages themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tov::smb2 {

// The AP-REQ (its whole DER value) of a NegTokenInit's mechToken or of a
// raw Kerberos token (token id 01 00); nothing when the buffer holds none.
std::optional<std::span<const std::uint8_t>> KerberosApReq(std::span<const std::uint8_t> security_buffer);

// The AP-REP of a NegTokenResp's responseToken or of a raw Kerberos token
// (token id 02 00); nothing when the buffer holds none.
std::optional<std::span<const std::uint8_t>> KerberosApRep(std::span<const std::uint8_t> security_buffer);

}  // namespace tov::smb2
