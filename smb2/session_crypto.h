// The cryptography of reading an encrypted session with the server's own
// keys, all of it libcrypto's: the NTLMv2 session key ([MS-NLMP] 3.3.2 and
// 3.4.5.1), the SMB3 encryption keys ([MS-SMB2] 3.1.4.2, 3.2.5.3.1), the
// preauth integrity hash ([MS-SMB2] 3.2.5.2) and the decryption of a
// transform message ([MS-SMB2] 2.2.41, 3.1.4.3). Keys are
// values here; none of them is ever written anywhere, and the ones kept
// beyond a call live in locked memory that is wiped when they are freed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked_memory.h"

namespace tov::smb2 {

using NtHash = std::array<std::uint8_t, 16>;
using SessionKey = std::array<std::uint8_t, 16>;
using PreauthHash = std::array<std::uint8_t, 64>;

// Loads libcrypto's legacy provider, where RC4 lives, beside the default
// one; false when it cannot be had (the text says why, naming no key).
bool LoadLegacyCiphers(std::string& error);

// [MS-NLMP] 2.2.1.3, 3.3.2: what the AUTHENTICATE message gives the key.
struct NtlmKeyExchange {
  std::u16string user;    // as sent
  std::u16string domain;  // as sent
  std::array<std::uint8_t, 16> nt_proof{};
  std::optional<std::array<std::uint8_t, 16>> encrypted_session_key;
  std::uint32_t flags = 0;
};
constexpr std::uint32_t kNtlmNegotiateKeyExch = 0x40000000;

// The exported session key of an NTLMv2 sign-in by the holder of `nt_hash`;
// nothing when libcrypto fails (RC4 not loaded).
std::optional<SessionKey> NtlmSessionKey(const NtHash& nt_hash, const NtlmKeyExchange& exchange);

// [MS-SMB2] 2.2.3.1.2 cipher ids; AES-128-CCM for 3.0 and 3.0.2.
enum class Cipher : std::uint16_t { Aes128Ccm = 1, Aes128Gcm = 2, Aes256Ccm = 3, Aes256Gcm = 4 };
bool KnownCipher(std::uint16_t id);

// A session's key bytes, kept as long as the session: locked, wiped when freed.
using KeyBytes = std::vector<std::uint8_t, platform::LockedAllocator<std::uint8_t>>;

// [MS-SMB2] 3.2.5.3.1: the keys that decrypt each direction of a session.
struct EncryptionKeys {
  Cipher cipher = Cipher::Aes128Ccm;
  KeyBytes client_to_server;  // ServerIn / C2S
  KeyBytes server_to_client;  // ServerOut / S2C
};
// SMB 3.0/3.0.2 when `preauth` is nothing, else 3.1.1 with the session's
// preauth integrity hash; nothing when libcrypto fails. `session_key` is
// the sign-in's whole key (a Kerberos key may be 32 bytes): 3.1.1 with an
// AES-256 cipher derives from all of it, everything else from its first
// 16 bytes ([MS-SMB2] 3.3.5.5.3).
std::optional<EncryptionKeys> Smb3Keys(std::span<const std::uint8_t> session_key, Cipher cipher,
                                       const std::optional<PreauthHash>& preauth);

// [MS-SMB2] 3.2.5.2: hash = SHA-512(hash || message).
void PreauthUpdate(PreauthHash& hash, std::span<const std::uint8_t> message);

// [MS-SMB2] 2.2.41: decrypts a whole transform message (its 52-byte header
// and the encrypted message) into `plain`; false when it is not whole or its
// tag does not hold.
bool DecryptTransform(const EncryptionKeys& keys, bool from_server, std::span<const std::uint8_t> transform,
                      std::vector<std::uint8_t>& plain);

}  // namespace tov::smb2
