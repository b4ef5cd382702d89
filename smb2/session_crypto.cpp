#include "smb2/session_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>

#include "common/byte_reader.h"
#include "smb2/header.h"

namespace tov::smb2 {
namespace {

// [MS-SMB2] 2.2.41: of the nonce field, CCM takes 11 bytes, GCM 12.
constexpr std::size_t kCcmNonceSize = 11;
constexpr std::size_t kGcmNonceSize = 12;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::array<std::uint8_t, 16>& out) {
  unsigned int n = 0;
  return HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) !=
             nullptr &&
         n == out.size();
}

bool Rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (rc4 == nullptr) return false;
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), rc4, key.data(), nullptr, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  static_cast<std::size_t>(n) == in.size();
  EVP_CIPHER_free(rc4);
  return ok;
}

std::vector<std::uint8_t> Utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * text.size());
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// Upper case as the NTLM one-way function takes it; names of local accounts
// are ASCII in practice, and other letters are kept as sent.
std::u16string Upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

bool Kbkdf(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> context,
           std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char mode[] = "COUNTER";
  char mac[] = "HMAC";
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(context.data()),
                                        context.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

bool Wide(Cipher c) { return c == Cipher::Aes256Ccm || c == Cipher::Aes256Gcm; }
bool Gcm(Cipher c) { return c == Cipher::Aes128Gcm || c == Cipher::Aes256Gcm; }

const EVP_CIPHER* EvpCipher(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ccm:
      return EVP_aes_128_ccm();
    case Cipher::Aes128Gcm:
      return EVP_aes_128_gcm();
    case Cipher::Aes256Ccm:
      return EVP_aes_256_ccm();
    case Cipher::Aes256Gcm:
      return EVP_aes_256_gcm();
  }
  return nullptr;
}

}  // namespace

namespace {

// Loaded once for the process and unloaded at its end, so that nothing of
// libcrypto's providers outlives it. Loading "legacy" alone would hide the
// default provider's ciphers.
class CipherProviders {
 public:
  CipherProviders()
      : default_(OSSL_PROVIDER_load(nullptr, "default")), legacy_(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  ~CipherProviders() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  CipherProviders(const CipherProviders&) = delete;
  CipherProviders& operator=(const CipherProviders&) = delete;
  bool Loaded() const { return default_ != nullptr && legacy_ != nullptr; }

 private:
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

}  // namespace

bool LoadLegacyCiphers(std::string& error) {
  static const CipherProviders providers;
  if (providers.Loaded()) return true;
  error = "libcrypto's legacy provider (RC4, which NTLM session keys need) cannot be loaded; "
          "is the OpenSSL legacy module installed (ossl-modules/legacy.so)?";
  return false;
}

std::optional<SessionKey> NtlmSessionKey(const NtHash& nt_hash, const NtlmKeyExchange& exchange) {
  // The keys on the way are wiped on every way out.
  struct Scratch {
    std::array<std::uint8_t, 16> response_key{};
    std::array<std::uint8_t, 16> base_key{};
    ~Scratch() { platform::Wipe(this, sizeof *this); }
  } s;
  if (!HmacMd5(nt_hash, Utf16le(Upper(exchange.user) + exchange.domain), s.response_key) ||
      !HmacMd5(s.response_key, exchange.nt_proof, s.base_key)) {
    return std::nullopt;
  }
  if ((exchange.flags & kNtlmNegotiateKeyExch) == 0 || !exchange.encrypted_session_key) return s.base_key;
  SessionKey exported{};
  if (!Rc4(s.base_key, *exchange.encrypted_session_key, exported)) return std::nullopt;
  return exported;
}

bool KnownCipher(std::uint16_t id) { return id >= 1 && id <= 4; }

std::optional<EncryptionKeys> Smb3Keys(std::span<const std::uint8_t> full_key, Cipher cipher,
                                       const std::optional<PreauthHash>& preauth) {
  const auto session_key =
      preauth && Wide(cipher) ? full_key : full_key.first(std::min(full_key.size(), SessionKey().size()));
  EncryptionKeys keys{cipher, KeyBytes(Wide(cipher) ? 32 : 16), KeyBytes(Wide(cipher) ? 32 : 16)};
  if (!preauth) {
    static constexpr std::uint8_t kServerIn[] = "ServerIn ";
    static constexpr std::uint8_t kServerOut[] = "ServerOut";
    const std::string_view label("SMB2AESCCM", sizeof "SMB2AESCCM");
    if (!Kbkdf(session_key, label, kServerIn, keys.client_to_server) ||
        !Kbkdf(session_key, label, kServerOut, keys.server_to_client)) {
      return std::nullopt;
    }
    return keys;
  }
  if (!Kbkdf(session_key, std::string_view("SMBC2SCipherKey", sizeof "SMBC2SCipherKey"), *preauth,
             keys.client_to_server) ||
      !Kbkdf(session_key, std::string_view("SMBS2CCipherKey", sizeof "SMBS2CCipherKey"), *preauth,
             keys.server_to_client)) {
    return std::nullopt;
  }
  return keys;
}

void PreauthUpdate(PreauthHash& hash, std::span<const std::uint8_t> message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, hash.data(), hash.size()) == 1 &&
                  EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, hash.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) hash.fill(0);
}

bool DecryptTransform(const EncryptionKeys& keys, bool from_server, std::span<const std::uint8_t> transform,
                      std::vector<std::uint8_t>& plain) {
  const ByteReader header(transform);
  const auto size = header.le32(kTransformOriginalSizeAt);
  const auto tag = header.bytes(kTransformTagAt, kTransformTagSize);
  // What the tag covers beside the message: the header from its nonce on.
  const auto aad = header.bytes(kTransformNonceAt, kTransformHeaderSize - kTransformNonceAt);
  if (!size || !tag || !aad) return false;
  const auto cipher_text = header.bytes(kTransformHeaderSize, *size);
  if (!cipher_text || cipher_text->size() > INT32_MAX) return false;
  const bool gcm = Gcm(keys.cipher);
  const auto nonce = header.bytes(kTransformNonceAt, gcm ? kGcmNonceSize : kCcmNonceSize);
  const auto& key = from_server ? keys.server_to_client : keys.client_to_server;
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !nonce) return false;
  const int text_len = static_cast<int>(cipher_text->size());
  const int ivlen_ctl = gcm ? EVP_CTRL_GCM_SET_IVLEN : EVP_CTRL_CCM_SET_IVLEN;
  const int tag_ctl = gcm ? EVP_CTRL_GCM_SET_TAG : EVP_CTRL_CCM_SET_TAG;
  plain.resize(cipher_text->size());
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EvpCipher(keys.cipher), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), ivlen_ctl, static_cast<int>(nonce->size()), nullptr) != 1) {
    return false;
  }
  // CCM takes its tag before the key and the lengths before the data; GCM
  // checks the tag at the end.
  if (!gcm && EVP_CIPHER_CTX_ctrl(ctx.get(), tag_ctl, kTransformTagSize, const_cast<std::uint8_t*>(tag->data())) != 1) {
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce->data()) != 1) return false;
  if (!gcm && EVP_DecryptUpdate(ctx.get(), nullptr, &n, nullptr, text_len) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad->data(), static_cast<int>(aad->size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher_text->data(), text_len) != 1) return false;
  if (!gcm) return true;  // CCM fails the update above when the tag does not hold
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), tag_ctl, kTransformTagSize, const_cast<std::uint8_t*>(tag->data())) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) == 1;
}

}  // namespace tov::smb2
