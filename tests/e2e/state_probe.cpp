// Prints the session and open-file snapshots of the local Samba server the
// way the capture loop takes them, for the test against a real smbd:
//   tov_state_probe SMBSTATUS SMBCONF
// One line per row, fields separated by tabs:
//   session  ClientComputerName  ClientUserName  Dialect  NumOpens  SessionId
//   open     Path  ShareRelativePath  ClientComputerName  ClientUserName  SessionId
#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/state_sources.h"
#include "server/open_file.h"
#include "server/session.h"

namespace tov {

int StateProbeMain(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SMBSTATUS SMBCONF\n", argv[0]);
    return 2;
  }
  ServerOptions options{};
  std::snprintf(options.SmbStatusPath, sizeof options.SmbStatusPath, "%s", argv[1]);
  std::snprintf(options.SmbConfPath, sizeof options.SmbConfPath, "%s", argv[2]);
  std::snprintf(logs::ErrorLogPath, sizeof logs::ErrorLogPath, "/dev/stderr");
  UseSambaShareTools(options);
  auto source = LocalServer(options);
  constexpr std::int32_t kCapacity = 2048;
  std::vector<SessionRow> sessions(kCapacity);
  const std::int32_t ns = ListSessionRows(*source, {}, sessions.data(), kCapacity);
  for (std::int32_t i = 0; i < ns; ++i) {
    const SessionRow& s = sessions[i];
    std::printf("session\t%s\t%s\t%s\t%llu\t%llu\n", tov::U8(s.ClientComputerName).c_str(),
                tov::U8(s.ClientUserName).c_str(), tov::U8(s.Dialect).c_str(),
                static_cast<unsigned long long>(s.NumOpens), static_cast<unsigned long long>(s.SessionId));
  }
  std::vector<OpenFileRow> files(kCapacity);
  const std::int32_t nf = ListOpenFileRows(*source, {}, files.data(), kCapacity);
  for (std::int32_t i = 0; i < nf; ++i) {
    const OpenFileRow& f = files[i];
    std::printf("open\t%s\t%s\t%s\t%s\t%llu\n", tov::U8(f.Path).c_str(), tov::U8(f.ShareRelativePath).c_str(),
                tov::U8(f.ClientComputerName).c_str(), tov::U8(f.ClientUserName).c_str(),
                static_cast<unsigned long long>(f.SessionId));
  }
  return 0;
}

}  // namespace tov

int main(int argc, char** argv) { return tov::StateProbeMain(argc, argv); }
