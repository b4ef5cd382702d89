#include "smb2/kerberos_token.h"

#include <algorithm>
#include <array>

#include "common/byte_reader.h"
#include "smb2/der.h"

namespace tov::smb2 {
namespace {

// The content octets of the mechanism OIDs: SPNEGO 1.3.6.1.5.5.2, Kerberos
// 1.2.840.113554.1.2.2 and the one Windows clients announce for it,
// 1.2.840.48018.1.2.2.
constexpr std::array<std::uint8_t, 6> kSpnego = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::array<std::uint8_t, 9> kKerberos = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kMsKerberos = {0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02};
// [RFC 2743] 3.1: InitialContextToken ::= [APPLICATION 0] IMPLICIT SEQUENCE.
constexpr std::uint8_t kGssToken = DerApplication(0);
// [RFC 4121] 4.1: the two-octet token id after the Kerberos OID.
constexpr std::size_t kTokenIdSize = 2;
// [RFC 4178] 4.2: NegotiationToken's choices; mechToken (of NegTokenInit)
// and responseToken (of NegTokenResp) are both field [2].
constexpr std::uint8_t kNegTokenInit = DerContext(0);
constexpr std::uint8_t kNegTokenResp = DerContext(1);
constexpr std::uint8_t kTokenField = DerContext(2);

// What is looked for: the Kerberos message (its token id and, [RFC 4120]
// 5.5.1 and 5.5.2, its application tag) and the SPNEGO token that carries it.
struct Wanted {
  std::uint16_t token_id;
  std::uint8_t message_tag;
  std::uint8_t spnego_choice;
};
constexpr Wanted kApReq = {0x0100, DerApplication(14), kNegTokenInit};
constexpr Wanted kApRep = {0x0200, DerApplication(15), kNegTokenResp};

using Found = std::optional<std::span<const std::uint8_t>>;

template <std::size_t N>
bool Is(std::span<const std::uint8_t> oid, const std::array<std::uint8_t, N>& known) {
  return std::equal(oid.begin(), oid.end(), known.begin(), known.end());
}

Found FromSpnego(DerReader& reader, const Wanted& wanted);

// A GSS-API token: of SPNEGO, or of Kerberos with the wanted message.
Found FromGssToken(DerReader& reader, const Wanted& wanted) {
  const auto token = reader.NextIf(kGssToken);
  auto inside = token ? reader.Enter(*token) : std::nullopt;
  const auto oid = inside ? inside->NextIf(kDerOid) : std::nullopt;
  if (!oid) return std::nullopt;
  if (Is(oid->content, kSpnego)) return FromSpnego(*inside, wanted);
  if (!Is(oid->content, kKerberos) && !Is(oid->content, kMsKerberos)) return std::nullopt;
  if (ByteReader(inside->Rest()).be16(0) != wanted.token_id || !inside->Skip(kTokenIdSize)) return std::nullopt;
  const auto message = inside->NextIf(wanted.message_tag);
  if (!message) return std::nullopt;
  return message->whole;
}

// A NegotiationToken of the wanted choice whose token field holds a
// GSS-API token.
Found FromSpnego(DerReader& reader, const Wanted& wanted) {
  const auto chosen = reader.NextIf(wanted.spnego_choice);
  auto choice = chosen ? reader.Enter(*chosen) : std::nullopt;
  const auto sequence = choice ? choice->NextIf(kDerSequence) : std::nullopt;
  auto fields = sequence ? choice->Enter(*sequence) : std::nullopt;
  if (!fields) return std::nullopt;
  while (const auto field = fields->Next()) {
    if (field->tag != kTokenField) continue;
    auto wrapped = fields->Enter(*field);
    const auto octets = wrapped ? wrapped->NextIf(kDerOctetString) : std::nullopt;
    auto token = octets ? wrapped->Enter(*octets) : std::nullopt;
    return token ? FromGssToken(*token, wanted) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Found KerberosApReq(std::span<const std::uint8_t> security_buffer) {
  DerReader reader(security_buffer);
  return FromGssToken(reader, kApReq);
}

// The server answers SPNEGO with a NegTokenResp, which has no GSS-API
// wrapping of its own, and a raw Kerberos sign-in with a raw token.
Found KerberosApRep(std::span<const std::uint8_t> security_buffer) {
  DerReader spnego(security_buffer);
  if (const auto found = FromSpnego(spnego, kApRep)) return found;
  DerReader raw(security_buffer);
  return FromGssToken(raw, kApRep);
}

}  // namespace tov::smb2
