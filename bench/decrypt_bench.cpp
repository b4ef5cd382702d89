// The cost of reading an encrypted message, per cipher and message size:
// the whole message decrypted with its tag checked (what the agent does),
// against decrypting only the bytes a decision reads (the header and a
// CREATE's name: the first 256 bytes) without the tag, which is what a
// reader that trusted the wire could get away with. Prints figures,
// asserts nothing.
//
//   tov_decrypt_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "smb2/header.h"
#include "smb2/session_crypto.h"

namespace {

using tov::smb2::Cipher;
using Bytes = std::vector<std::uint8_t>;

using tov::kTransformHeaderSize;
using tov::kTransformNonceAt;
constexpr std::size_t kDecisionBytes = 256;

bool Gcm(Cipher c) { return c == Cipher::Aes128Gcm || c == Cipher::Aes256Gcm; }
bool Wide(Cipher c) { return c == Cipher::Aes256Ccm || c == Cipher::Aes256Gcm; }

const EVP_CIPHER* Aead(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ccm: return EVP_aes_128_ccm();
    case Cipher::Aes128Gcm: return EVP_aes_128_gcm();
    case Cipher::Aes256Ccm: return EVP_aes_256_ccm();
    case Cipher::Aes256Gcm: return EVP_aes_256_gcm();
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A client's message of `size` bytes sealed with `keys` as a client seals it.
Bytes Seal(const tov::smb2::EncryptionKeys& keys, std::size_t size) {
  Bytes t(kTransformHeaderSize + size);
  const std::uint8_t protocol[] = {0xFD, 'S', 'M', 'B'};
  std::memcpy(t.data(), protocol, sizeof protocol);
  for (std::size_t i = 0; i < 12; ++i) t[kTransformNonceAt + i] = static_cast<std::uint8_t>(i + 1);
  if (!Gcm(keys.cipher)) t[kTransformNonceAt + 11] = 0;
  const auto n = static_cast<std::uint32_t>(size);
  std::memcpy(&t[tov::kTransformOriginalSizeAt], &n, sizeof n);
  t[42] = 1;  // Flags: encrypted
  t[tov::kTransformSessionIdAt] = 0x11;
  Bytes plain(size);
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  const bool gcm = Gcm(keys.cipher);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  int out = 0;
  EVP_EncryptInit_ex(ctx.get(), Aead(keys.cipher), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), gcm ? EVP_CTRL_GCM_SET_IVLEN : EVP_CTRL_CCM_SET_IVLEN, gcm ? 12 : 11, nullptr);
  if (!gcm) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_TAG, 16, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keys.client_to_server.data(), &t[kTransformNonceAt]);
  if (!gcm) EVP_EncryptUpdate(ctx.get(), nullptr, &out, nullptr, static_cast<int>(size));
  // The authenticated data: the transform header from its nonce on.
  EVP_EncryptUpdate(ctx.get(), nullptr, &out, &t[kTransformNonceAt],
                    static_cast<int>(kTransformHeaderSize - kTransformNonceAt));
  EVP_EncryptUpdate(ctx.get(), &t[kTransformHeaderSize], &out, plain.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx.get(), &t[kTransformHeaderSize] + out, &out);
  EVP_CIPHER_CTX_ctrl(ctx.get(), gcm ? EVP_CTRL_GCM_GET_TAG : EVP_CTRL_CCM_GET_TAG, 16, &t[tov::kTransformTagAt]);
  return t;
}

// The counter block of the first payload block: GCM's J0 + 1 (nonce, then
// 2), CCM's A1 (flags L-1 = 3, nonce, then 1).
Bytes FirstCounter(Cipher c, const std::uint8_t* nonce) {
  Bytes iv(16, 0);
  if (Gcm(c)) {
    std::copy_n(nonce, 12, iv.begin());
    iv[15] = 2;
  } else {
    iv[0] = 3;
    std::copy_n(nonce, 11, iv.begin() + 1);
    iv[15] = 1;
  }
  return iv;
}

// The first `n` plain bytes by AES-CTR alone: no tag, no rest.
void DecryptPrefix(const tov::smb2::EncryptionKeys& keys, const Bytes& t, std::size_t n, Bytes& plain) {
  n = std::min(n, t.size() - kTransformHeaderSize);
  plain.resize(n);
  const Bytes iv = FirstCounter(keys.cipher, &t[kTransformNonceAt]);
  const Ctx ctx(EVP_CIPHER_CTX_new());
  int out = 0;
  EVP_DecryptInit_ex(ctx.get(), Wide(keys.cipher) ? EVP_aes_256_ctr() : EVP_aes_128_ctr(), nullptr,
                     keys.client_to_server.data(), iv.data());
  EVP_DecryptUpdate(ctx.get(), plain.data(), &out, &t[kTransformHeaderSize], static_cast<int>(n));
}

tov::smb2::EncryptionKeys KeysFor(Cipher c) {
  tov::smb2::SessionKey session_key{};
  for (std::size_t i = 0; i < session_key.size(); ++i) session_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return *tov::smb2::Smb3Keys(session_key, c, tov::smb2::PreauthHash{});
}

const char* Name(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ccm: return "AES-128-CCM";
    case Cipher::Aes128Gcm: return "AES-128-GCM";
    case Cipher::Aes256Ccm: return "AES-256-CCM";
    case Cipher::Aes256Gcm: return "AES-256-GCM";
  }
  return "?";
}

void WholeWithTag(benchmark::State& state, Cipher c) {
  const auto keys = KeysFor(c);
  const Bytes t = Seal(keys, static_cast<std::size_t>(state.range(0)));
  Bytes plain;
  for (auto _ : state) {
    const bool ok = tov::smb2::DecryptTransform(keys, false, t, plain);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("the sealed message did not decrypt");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void DecisionBytesOnly(benchmark::State& state, Cipher c) {
  const auto keys = KeysFor(c);
  const Bytes t = Seal(keys, static_cast<std::size_t>(state.range(0)));
  Bytes whole;
  Bytes plain;
  tov::smb2::DecryptTransform(keys, false, t, whole);
  DecryptPrefix(keys, t, kDecisionBytes, plain);
  if (!std::equal(plain.begin(), plain.end(), whole.begin())) state.SkipWithError("prefix differs");
  for (auto _ : state) {
    DecryptPrefix(keys, t, kDecisionBytes, plain);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A CREATE request, a 4 KiB READ answer, a 64 KiB WRITE.
void Sizes(benchmark::internal::Benchmark* b) { b->Arg(200)->Arg(4096)->Arg(65536); }

void RegisterAll() {
  for (Cipher c : {Cipher::Aes128Ccm, Cipher::Aes128Gcm, Cipher::Aes256Ccm, Cipher::Aes256Gcm}) {
    benchmark::RegisterBenchmark((std::string("WholeWithTag/") + Name(c)).c_str(), WholeWithTag, c)->Apply(Sizes);
    benchmark::RegisterBenchmark((std::string("DecisionBytesOnly/") + Name(c)).c_str(), DecisionBytesOnly, c)
        ->Apply(Sizes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
