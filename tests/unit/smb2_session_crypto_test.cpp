// The keys of an encrypted session and the decryption of its transform
// messages, against values made elsewhere: the NTLMv2 worked example of
// [MS-NLMP] 4.2.4 and transforms sealed by an independent AES-CCM/GCM with
// keys from an independent SP800-108 KDF.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "smb2/decryptor.h"
#include "smb2/session_crypto.h"

namespace tov {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tov::smb2;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> Array(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const Bytes b = Hex(hex);
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

class SessionCrypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(LoadLegacyCiphers(error)) << error;
  }
};

// [MS-NLMP] 4.2.4: User "User", domain "Domain", password "Password".
NtlmKeyExchange Example(std::uint32_t flags) {
  NtlmKeyExchange e{u"User", u"Domain", Array<16>("68cd0ab851e51c96aabc927bebef6a1c"),
                    Array<16>("c5dad2544fc9799094ce1ce90bc9d03e"), flags};
  return e;
}
const NtHash kPasswordHash = Array<16>("a4f49c406510bdcab6824ee7c30fd852");

TEST_F(SessionCrypto, NtlmSessionKeyOfTheWorkedExample) {
  struct Case {
    const char* name;
    NtlmKeyExchange exchange;
    std::string key;
  };
  NtlmKeyExchange lower = Example(kNtlmNegotiateKeyExch);
  lower.user = u"uSeR";  // the user is upper-cased, whatever the client sent
  NtlmKeyExchange other_domain = Example(kNtlmNegotiateKeyExch);
  other_domain.domain = u"DOMAIN";  // the domain is taken as sent
  const Case cases[] = {
      {"key exchange: the random key", Example(kNtlmNegotiateKeyExch), std::string(32, '5')},
      {"no key exchange: the base key", Example(0), "8de40ccadbc14a82f15cb0ad0de95ca3"},
      {"user in any case", lower, std::string(32, '5')},
  };
  for (const Case& c : cases) {
    const auto key = NtlmSessionKey(kPasswordHash, c.exchange);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(Bytes(key->begin(), key->end()), Hex(c.key)) << c.name;
  }
  EXPECT_NE(NtlmSessionKey(kPasswordHash, other_domain), NtlmSessionKey(kPasswordHash, Example(kNtlmNegotiateKeyExch)));
  NtHash wrong = kPasswordHash;
  wrong[0] ^= 1;
  EXPECT_NE(NtlmSessionKey(wrong, Example(kNtlmNegotiateKeyExch)), NtlmSessionKey(kPasswordHash, Example(kNtlmNegotiateKeyExch)));
}

const SessionKey kSessionKey = Array<16>("55555555555555555555555555555555");

TEST_F(SessionCrypto, Smb30KeysAreTheCcmKdfOutputs) {
  const auto keys = Smb3Keys(kSessionKey, Cipher::Aes128Ccm, std::nullopt);
  ASSERT_TRUE(keys);
  EXPECT_EQ(Bytes(keys->client_to_server.begin(), keys->client_to_server.end()), Hex("fc74a0a2ca6e60b65e2b93cd6863b138"));
  EXPECT_EQ(Bytes(keys->server_to_client.begin(), keys->server_to_client.end()), Hex("a91adf01e344c4319bf664cfa7c70905"));
}

TEST_F(SessionCrypto, PreauthHashChainsSha512) {
  PreauthHash hash{};
  const std::string negotiate = "negotiate", answer = "answer";
  PreauthUpdate(hash, std::span(reinterpret_cast<const std::uint8_t*>(negotiate.data()), negotiate.size()));
  PreauthUpdate(hash, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
  EXPECT_EQ(Bytes(hash.begin(), hash.end()),
            Hex("ab535bd1808c343c1a2ad32eec532e43bdf2c18153a97c4f8716c190f258c4dcdcc979d0db2f45bc08d31f7e543937470be06"
                "5e11fed1a94da579791d3df5bea"));
}

// Transforms of a 70-byte message (bytes 0x40..0x85) sealed for session
// 0x0000100000000005 with the 3.1.1 keys of kSessionKey and the preauth
// hash above, nonce bytes 01.. (11 of them for CCM, 12 for GCM).
struct Sealed {
  Cipher cipher;
  bool from_server;
  const char* transform;
};
const Sealed kSealed[] = {
    {Cipher::Aes128Ccm, false, "fd534d42ddda013802bc480467534b27371afaf10102030405060708090a0b0000000000460000000000010005000000001000007a589583a4a306c18e06660f038c69c63d4b488685891663dc98d9491af1ed3566572bae9aadf6a9082ae8cdec8bf27a0711fcd4bece0a0752ac16d607f1c93f61f3941b844a"},
    {Cipher::Aes128Ccm, true, "fd534d422aede9c93a7f531052e81fd17ce746a50102030405060708090a0b000000000046000000000001000500000000100000000af65eafe52c2ce4f464c9872b02ac40f2f211a66b6f50b5d0fc3efa987a77f2a8e83bbf9f2a07d8e0ef0d9e1b2f98ae19a9b6a10012f699dbbbf7d01c434045844d5b753a"},
    {Cipher::Aes128Gcm, false, "fd534d4260562d976d6a6ce7ca1433bc9520c0110102030405060708090a0b0c00000000460000000000010005000000001000001b805e45206656e9aec7835831a40a53cedfeb629d0c2b8eb562ccaf61b0ddda2a954048af166b806488b99f4e98161be97bee019a2369bc5784bbc2d37f3a44fce0a0be9f84"},
    {Cipher::Aes128Gcm, true, "fd534d42b1332895319a3471df7491816bc56c920102030405060708090a0b0c00000000460000000000010005000000001000004c0bffe92ddeed952e59471eb996871073e14f152813eff72171115008e33521ab15f193bfe1376a19fbc6a7c2d9d238bee2d6c6b40082cd41b94ec87bdf7809e727cb1997c9"},
    {Cipher::Aes256Ccm, false, "fd534d42fde89a62f195dcc5e8ec516547ef26d80102030405060708090a0b0000000000460000000000010005000000001000006d951e1edfec7344f2a39603a0ca956ec339415263418cb9bfc001c014c6d6adaef6432b68efb776db8e1e2f6cb811a8c0c228b94a35169243b1070dfc65d995ca8d3e43a009"},
    {Cipher::Aes256Ccm, true, "fd534d429bb1d790e115ebdc3c5a220146de87ed0102030405060708090a0b0000000000460000000000010005000000001000008bdf0e651f9ecb5908505f4b78d9a9d1a949f795b1ecc1874b2ff60b78ad25ca2bf5c7f7943b4e543e629a2c5b70c9fef25e20e2fc660fe6ecdf05a4f64a06b368e8d720b5ca"},
    {Cipher::Aes256Gcm, false, "fd534d42a0f33d33e3b85b7a20d58cf15d8b6c340102030405060708090a0b0c00000000460000000000010005000000001000006435fced7dc74e47b914fa2e01b23094ce134402892c4abf4ef80e4ba931667742809e3a47d5c487c0c005e9e31f8b8ae8e636281855260457ba2ecca65985b93857e1875cbe"},
    {Cipher::Aes256Gcm, true, "fd534d42f610690d4be8da5fe770442af8b812170102030405060708090a0b0c000000004600000000000100050000000010000008f89f5384bd3aa3032742e958b32cace9563bd64714f8d4a59417ad09d89ffee1484581cd3e87b4c33283bc896de797b4e91faff2f1c048f984781a822070088f14fbefa850"},
};

PreauthHash ExamplePreauth() {
  return Array<64>("ab535bd1808c343c1a2ad32eec532e43bdf2c18153a97c4f8716c190f258c4dcdcc979d0db2f45bc08d31f7e543937470be0"
                   "65e11fed1a94da579791d3df5bea");
}

TEST_F(SessionCrypto, DecryptsEveryCipherBothWays) {
  Bytes expected;
  for (int b = 0x40; b < 0x40 + 70; ++b) expected.push_back(static_cast<std::uint8_t>(b));
  for (const Sealed& s : kSealed) {
    const std::string name = std::to_string(static_cast<int>(s.cipher)) + (s.from_server ? " from server" : " from client");
    const auto keys = Smb3Keys(kSessionKey, s.cipher, ExamplePreauth());
    ASSERT_TRUE(keys) << name;
    Bytes plain;
    ASSERT_TRUE(DecryptTransform(*keys, s.from_server, Hex(s.transform), plain)) << name;
    EXPECT_EQ(plain, expected) << name;
    // The other direction's key does not open it.
    EXPECT_FALSE(DecryptTransform(*keys, !s.from_server, Hex(s.transform), plain)) << name;
  }
}

// A Kerberos session key may be 32 bytes: SMB 3.1.1 with an AES-256 cipher
// derives from all of it, every other dialect and cipher from its first 16.
TEST_F(SessionCrypto, OnlyAes256At311TakesTheWholeKey) {
  Bytes whole(kSessionKey.begin(), kSessionKey.end());
  for (int i = 0; i < 16; ++i) whole.push_back(0x66);
  const auto same = [](const std::optional<EncryptionKeys>& a, const std::optional<EncryptionKeys>& b) {
    return a && b && Bytes(a->client_to_server.begin(), a->client_to_server.end()) ==
                         Bytes(b->client_to_server.begin(), b->client_to_server.end()) &&
           Bytes(a->server_to_client.begin(), a->server_to_client.end()) ==
               Bytes(b->server_to_client.begin(), b->server_to_client.end());
  };
  EXPECT_TRUE(
      same(Smb3Keys(whole, Cipher::Aes128Ccm, std::nullopt), Smb3Keys(kSessionKey, Cipher::Aes128Ccm, std::nullopt)));
  for (const Cipher cipher : {Cipher::Aes128Ccm, Cipher::Aes128Gcm}) {
    EXPECT_TRUE(same(Smb3Keys(whole, cipher, ExamplePreauth()), Smb3Keys(kSessionKey, cipher, ExamplePreauth())))
        << static_cast<int>(cipher);
  }
  for (const Cipher cipher : {Cipher::Aes256Ccm, Cipher::Aes256Gcm}) {
    const auto keys = Smb3Keys(whole, cipher, ExamplePreauth());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->client_to_server.size(), 32u);
    EXPECT_FALSE(same(keys, Smb3Keys(kSessionKey, cipher, ExamplePreauth()))) << static_cast<int>(cipher);
  }
}

// A change anywhere the tag covers (the tag, the nonce, the size, the
// session, the text), or a message cut short, fails.
TEST_F(SessionCrypto, AnyChangeFailsTheTag) {
  for (const Sealed& s : kSealed) {
    const auto keys = Smb3Keys(kSessionKey, s.cipher, ExamplePreauth());
    ASSERT_TRUE(keys);
    const Bytes whole = Hex(s.transform);
    for (const std::size_t at : {4u, 19u, 20u, 36u, 44u, 51u, 52u, 121u}) {
      Bytes changed = whole;
      changed[at] ^= 0x01;
      Bytes plain;
      EXPECT_FALSE(DecryptTransform(*keys, s.from_server, changed, plain)) << static_cast<int>(s.cipher) << " byte " << at;
    }
    Bytes plain;
    EXPECT_FALSE(DecryptTransform(*keys, s.from_server, std::span(whole).first(whole.size() - 1), plain));
    EXPECT_FALSE(DecryptTransform(*keys, s.from_server, std::span(whole).first(40), plain));
  }
}

}  // namespace

namespace {

// The lines "pdbedit -L -w" prints, and lines that stop the start with
// their number (never their hash).
TEST(NtHashesFile, ReadsAccountLines) {
  const std::string hash = "6771275D8B33EA2063E37BF57ED0A482";
  const std::string lm = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
  const std::string no_password = "NO PASSWORDXXXXXXXXXXXXXXXXXXXXX";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> users;  // read, lower-cased
    std::string error;               // when it does not parse
  };
  const Case cases[] = {
      {"pdbedit lines", "tovuser1:1001:" + lm + ":" + hash + ":[U          ]:LCT-6579A2B3:\n" + "TovUser2:1002:" + lm + ":" +
                            "26b95dd9e516d77ea7ac32a9c5019215:[U          ]:LCT-6579A2B3:\n",
       {"tovuser1", "tovuser2"}, ""},
      {"CR LF, blank and comment lines", "# accounts\r\n\r\ntovuser1:1001:" + lm + ":" + hash + ":\r\n", {"tovuser1"}, ""},
      {"an account without a password", "nobody:65534:" + no_password + ":" + no_password + ":[NU         ]:\n" +
                                            "tovuser1:1001:" + lm + ":" + hash + ":\n",
       {"tovuser1"}, ""},
      {"too few fields", "tovuser1:1001:" + hash + "\n", {}, "line 1 is not of the form user:rid:lmhash:nthash:..."},
      {"a short hash", "ok:1:" + lm + ":" + hash + ":\nbad:2:" + lm + ":" + hash.substr(1) + ":\n", {},
       "line 2 is not of the form user:rid:lmhash:nthash:..."},
      {"not hexadecimal", "u:1:" + lm + ":" + hash.substr(0, 31) + "G:\n", {}, "line 1 is not of the form user:rid:lmhash:nthash:..."},
      {"no user", ":1:" + lm + ":" + hash + ":\n", {}, "line 1 is not of the form user:rid:lmhash:nthash:..."},
  };
  for (const Case& c : cases) {
    tov::smb2::NtHashes hashes;
    std::string error;
    const bool read = tov::smb2::ParseNtHashes(c.text, hashes, error);
    EXPECT_EQ(read, c.error.empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (!read) continue;
    EXPECT_EQ(hashes.size(), c.users.size()) << c.name;
    for (const std::string& user : c.users) EXPECT_TRUE(hashes.contains(user)) << c.name << ": " << user;
  }
  tov::smb2::NtHashes hashes;
  std::string error;
  ASSERT_TRUE(tov::smb2::ParseNtHashes("TovUser1:1001:" + lm + ":" + hash + ":\n", hashes, error));
  EXPECT_EQ(Bytes(hashes.at("tovuser1").begin(), hashes.at("tovuser1").end()), Hex(hash));
}

}  // namespace

}  // namespace tov
