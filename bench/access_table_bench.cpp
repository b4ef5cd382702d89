// ns per CREATE's three access-table searches on a table of 1,000,000
// entries of which the argument's count are in use, one per client tree:
// the cost must not grow with the table.
#include <benchmark/benchmark.h>

#include "tracking/access_table.h"

namespace {

void AccessTableSearches(benchmark::State& state) {
  tov::AccessTable table;
  if (!table.Allocate(1000000)) {
    state.SkipWithError("no address space for the table");
    return;
  }
  const auto in_use = static_cast<std::int32_t>(state.range(0));
  for (std::int32_t i = 0; i < in_use; ++i) {
    table.Update(i, [&](tov::AccessEntry& e) {
      e.State = tov::kEntryInUse;
      e.TreeId = static_cast<std::uint32_t>(i);
      e.SessionId = 9;
      e.ClientIp.assign(u"10.0.0.2");
      e.ClientPort.assign(u"50000");
    });
  }
  const tov::EntryKeys last{.client_ip = u"10.0.0.2",
                            .client_port = u"50000",
                            .session_id = 9,
                            .tree_id = static_cast<std::uint32_t>(in_use - 1)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tov::SearchAccessTable(last, table, 2));
    benchmark::DoNotOptimize(tov::SearchAccessTable(last, table, 1));
    benchmark::DoNotOptimize(tov::SearchAccessTable({}, table, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(AccessTableSearches)->Arg(1)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
