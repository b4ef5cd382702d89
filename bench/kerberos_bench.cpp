// The cost of a Kerberos sign-in on the capture thread: finding the AP-REQ
// in the security buffer, opening its ticket with the keytab, and the whole
// sign-in (ticket, then the AP-REP's session key), over the recorded
// sign-ins of tests/fixtures/kerberos_sessions.pcap and the member's keytab.
// Prints figures, asserts nothing.
//
//   tov_kerberos_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "smb2/kerberos_token.h"
#include "smb2/service_keytab.h"
#include "support/kerberos_tokens.h"

namespace {

constexpr int kRequest = 149;
constexpr int kAnswer = 164;

std::unique_ptr<tov::smb2::ServiceKeytab> Keytab() {
  std::string error;
  auto keytab = tov::smb2::ServiceKeytab::Load(std::string(TOV_SOURCE_DIR) + "/tests/fixtures/kerberos_sessions.keytab",
                                               "TOVDOM.TEST", "TOVDOM", error);
  if (!keytab) std::fprintf(stderr, "%s\n", error.c_str());
  return keytab;
}

void BM_FindApReq(benchmark::State& state) {
  const auto& buffer = tov::test::KerberosTokens().at(kRequest).bytes;
  for (auto _ : state) benchmark::DoNotOptimize(tov::smb2::KerberosApReq(buffer));
}
BENCHMARK(BM_FindApReq);

void BM_AcceptTicket(benchmark::State& state) {
  auto keytab = Keytab();
  const auto& request = tov::test::KerberosTokens().at(kRequest);
  const auto ap_req = *tov::smb2::KerberosApReq(request.bytes);
  tov::smb2::TicketRefused refused{};
  for (auto _ : state) benchmark::DoNotOptimize(keytab->Accept(ap_req, request.at, refused));
}
BENCHMARK(BM_AcceptTicket);

void BM_WholeSignIn(benchmark::State& state) {
  auto keytab = Keytab();
  const auto& request = tov::test::KerberosTokens().at(kRequest);
  const auto ap_req = *tov::smb2::KerberosApReq(request.bytes);
  const auto ap_rep = *tov::smb2::KerberosApRep(tov::test::KerberosTokens().at(kAnswer).bytes);
  tov::smb2::TicketRefused refused{};
  for (auto _ : state) {
    auto accepted = keytab->Accept(ap_req, request.at, refused);
    benchmark::DoNotOptimize(keytab->SessionKey(*accepted->sign_in, ap_rep));
  }
}
BENCHMARK(BM_WholeSignIn);

}  // namespace

BENCHMARK_MAIN();
