#include "smb2/ntlmssp.h"

#include <algorithm>
#include <string_view>

#include "common/byte_reader.h"
#include "common/utf.h"

namespace tov::smb2 {
namespace {

// [MS-NLMP] 2.2.1.3 AUTHENTICATE_MESSAGE: the signature, the message type,
// then fields of (length 2, maximum length 2, offset 4) whose offsets count
// from the signature; NegotiateFlags after the six fields.
constexpr std::uint8_t kSignature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::size_t kMessageTypeAt = 8;
constexpr std::uint32_t kAuthenticateMessage = 3;
constexpr std::size_t kNtResponseFieldsAt = 20;
constexpr std::size_t kDomainNameFieldsAt = 28;
constexpr std::size_t kUserNameFieldsAt = 36;
constexpr std::size_t kEncryptedKeyFieldsAt = 52;
constexpr std::size_t kNegotiateFlagsAt = 60;
constexpr std::size_t kNtlmV1ResponseSize = 24;
constexpr std::size_t kNtProofSize = 16;
constexpr std::size_t kEncryptedKeySize = 16;
constexpr std::size_t kFieldLengthAt = 0;
constexpr std::size_t kFieldOffsetAt = 4;
// [MS-NLMP] 2.2.2.5: names are UTF-16LE with NTLMSSP_NEGOTIATE_UNICODE,
// else in the OEM character set (taken as ASCII here).
constexpr std::uint32_t kNegotiateUnicode = 0x00000001;

struct Message {
  ByteReader bytes;
  bool unicode = false;
};

std::optional<Message> FindAuthenticate(ByteReader buffer) {
  const auto all = buffer.tail(0, buffer.size());
  auto from = all.begin();
  for (;;) {
    const auto at = std::search(from, all.end(), std::begin(kSignature), std::end(kSignature));
    if (at == all.end()) return std::nullopt;
    const ByteReader message = buffer.from(static_cast<std::size_t>(at - all.begin()));
    const auto type = message.le32(kMessageTypeAt);
    const auto flags = message.le32(kNegotiateFlagsAt);
    if (type == kAuthenticateMessage && flags) return Message{message, (*flags & kNegotiateUnicode) != 0};
    from = at + 1;
  }
}

// A name field's bytes; nothing when they lie outside the message.
std::optional<std::span<const std::uint8_t>> NameField(const Message& m, std::size_t fields_at) {
  const auto length = m.bytes.le16(fields_at + kFieldLengthAt);
  const auto offset = m.bytes.le32(fields_at + kFieldOffsetAt);
  if (!length || !offset) return std::nullopt;
  return m.bytes.bytes(*offset, *length);
}

std::u16string UnitsOf(std::span<const std::uint8_t> bytes, bool unicode) {
  if (!unicode) return std::u16string(bytes.begin(), bytes.end());
  const ByteReader field(bytes);
  std::u16string units(field.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(field.le16(2 * i).value_or(0));
  return units;
}

std::string TextOf(std::span<const std::uint8_t> bytes, bool unicode) {
  if (!unicode) return std::string(bytes.begin(), bytes.end());
  return ToUtf8(UnitsOf(bytes, unicode));
}

}  // namespace

std::optional<NtlmUser> NtlmAuthenticateUser(std::span<const std::uint8_t> security_buffer) {
  const auto message = FindAuthenticate(ByteReader(security_buffer));
  if (!message) return std::nullopt;
  const auto domain = NameField(*message, kDomainNameFieldsAt);
  const auto user = NameField(*message, kUserNameFieldsAt);
  if (!domain || !user) return std::nullopt;
  if (!TextOf(*user, message->unicode).empty()) return NtlmUser{*domain, *user, message->unicode};
  // [MS-NLMP] 3.2.5.1.2: no user and no answer to the challenge is the
  // anonymous sign-in; no user with an answer is nobody the wire can name.
  const auto nt_response = message->bytes.le16(kNtResponseFieldsAt + kFieldLengthAt);
  if (!nt_response || *nt_response != 0) return std::nullopt;
  return NtlmUser{*domain, *user, message->unicode, true};
}

std::optional<NtlmKeyExchange> NtlmAuthenticateKeyExchange(std::span<const std::uint8_t> security_buffer) {
  const auto message = FindAuthenticate(ByteReader(security_buffer));
  if (!message) return std::nullopt;
  const auto domain = NameField(*message, kDomainNameFieldsAt);
  const auto user = NameField(*message, kUserNameFieldsAt);
  const auto nt_response = NameField(*message, kNtResponseFieldsAt);
  const auto encrypted_key = NameField(*message, kEncryptedKeyFieldsAt);
  const auto flags = message->bytes.le32(kNegotiateFlagsAt);
  if (!domain || !user || !nt_response || !encrypted_key || !flags) return std::nullopt;
  if (nt_response->size() <= kNtlmV1ResponseSize) return std::nullopt;
  NtlmKeyExchange exchange{UnitsOf(*user, message->unicode), UnitsOf(*domain, message->unicode)};
  std::copy_n(nt_response->begin(), kNtProofSize, exchange.nt_proof.begin());
  if (encrypted_key->size() == kEncryptedKeySize) {
    exchange.encrypted_session_key.emplace();
    std::copy_n(encrypted_key->begin(), kEncryptedKeySize, exchange.encrypted_session_key->begin());
  }
  exchange.flags = *flags;
  return exchange;
}

std::string NtlmUserName(const NtlmUser& user) {
  const std::string domain = TextOf(user.domain, user.unicode);
  const std::string name = TextOf(user.user, user.unicode);
  return domain.empty() ? name : domain + "\\" + name;
}

}  // namespace tov::smb2
