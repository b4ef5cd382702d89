// libFuzzer target over the reader of `smbstatus --json` reports: one input
// is the report's text, read for its sessions, open files and tree
// connects as one listing. A session row's age comes from the process it
// names (a read of /proc): the one file read of an input.
#include <cstdint>
#include <string>

#include "server/samba_source.h"

namespace {

class TakeEveryRow final : public tov::RowVisitor {
 public:
  bool Row(const tov::StateRow&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string failure;
  TakeEveryRow sessions;
  TakeEveryRow files;
  TakeEveryRow trees;
  const bool read = tov::VisitSmbStatusReport(text,
                                              {{tov::StateQuery::Sessions, sessions},
                                               {tov::StateQuery::OpenFiles, files},
                                               {tov::StateQuery::TreeConnects, trees}},
                                              failure);
  if (!read && failure.empty()) __builtin_trap();  // a report not read is always said why
  return 0;
}
