// The user a client names when it signs in with NTLM: the AUTHENTICATE
// message inside an SMB2 SESSION_SETUP request's security buffer. Sessions
// too short for any query of the server are still known by it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tov {

// "DOMAIN\user" (or "user" without a domain), in UTF-8, from the first
// NTLMSSP AUTHENTICATE message in `security_buffer`, raw or wrapped in
// SPNEGO/GSS-API. Nothing when there is none, its fields do not lie within
// the buffer, or the user name is empty (an anonymous sign-in).
std::optional<std::string> NtlmAuthenticateUser(std::span<const std::uint8_t> security_buffer);

// The same from a whole SMB2 SESSION_SETUP request, `smb2_message` starting
// at its SMB2 header: the security buffer as the request's offset and length
// name it. Nothing when the buffer is not within the bytes given.
std::optional<std::string> SessionSetupUser(std::span<const std::uint8_t> smb2_message);

}  // namespace tov
