// libFuzzer target over the state timeline file's reader: one input is the
// file's text; the rows it gives are queried at the time its first row
// names, as a replay would.
#include <cstdint>
#include <string>

#include "server/state_timeline.h"

namespace {

class TakeEveryRow final : public tov::RowVisitor {
 public:
  bool Row(const tov::StateRow&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto table = tov::ParseStateTimeline(text, "fuzz", error);
  if (!table) {
    if (error.empty()) __builtin_trap();  // a refused file is always said why
    return 0;
  }
  TakeEveryRow visitor;
  for (const auto query : {tov::StateQuery::Sessions, tov::StateQuery::OpenFiles, tov::StateQuery::TreeConnects}) {
    const auto& rows = table->RowsOf(query);
    const double at = rows.empty() ? 0 : rows.front().from.value_or(0);
    table->Query(query, tov::CaptureTime{tov::BoundMicros(at) / 1000000, 0}, visitor);
  }
  return 0;
}
