// Where the server's SMB sessions, tree connects and open files come from. A query is run
// for one captured frame, and its rows are visited in the order the source
// gives them; each property is read by name as absent or as its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/capture_time.h"

namespace tov {

enum class StateQuery { Sessions, OpenFiles, TreeConnects };

// One object of a query result: property names and their text forms.
struct StateRow {
  std::vector<std::pair<std::string, std::string>> properties;

  std::optional<std::string_view> Property(std::string_view name) const {
    for (const auto& [key, value] : properties) {
      if (key == name) return std::string_view(value);
    }
    return std::nullopt;
  }
  void Set(std::string name, std::string value) { properties.emplace_back(std::move(name), std::move(value)); }
};

class RowVisitor {
 public:
  // Returns false to stop the enumeration.
  virtual bool Row(const StateRow& row) = 0;
  // The one client address whose session rows the visitor takes, when it
  // takes no other: a source that builds its rows may skip the others'.
  virtual std::optional<std::string_view> OnlyClient() const { return std::nullopt; }

 protected:
  ~RowVisitor() = default;
};

class StateSource {
 public:
  virtual ~StateSource() = default;
  // Runs the query for a frame captured at `t` and visits its rows in order.
  // A query that fails visits nothing.
  virtual void Query(StateQuery query, CaptureTime t, RowVisitor& visitor) = 0;
  // The same, false when the source could not answer (it visited nothing
  // then), so that a failure is not taken for an empty server. Sources that
  // always answer keep this.
  virtual bool TryQuery(StateQuery query, CaptureTime t, RowVisitor& visitor) {
    Query(query, t, visitor);
    return true;
  }

  // Sessions and tree connects of one listing of the server, so that the
  // trees belong to the sessions listed with them and cost no query of their
  // own. False when the source could not answer.
  virtual bool TryQuerySessionsAndTrees(CaptureTime t, RowVisitor& sessions, RowVisitor& trees) {
    return TryQuery(StateQuery::Sessions, t, sessions) && TryQuery(StateQuery::TreeConnects, t, trees);
  }

  // Whether the last snapshot of the query had more rows than its table,
  // so that a run of such snapshots is reported once.
  bool& OverflowNoted(StateQuery query) { return query == StateQuery::Sessions ? sessions_overflow_ : files_overflow_; }

 private:
  bool sessions_overflow_ = false;
  bool files_overflow_ = false;
};

// A row's bound in whole microseconds, so that bounds written with
// fractions behave exactly at a frame's time stamp. Bounds beyond any
// capture time are held at the ends of the range rather than converted out
// of it.
std::int64_t BoundMicros(double seconds);

// Rows held in memory, each valid for capture times from <= t < until (a
// missing bound is open). The state timeline file loads into one; tests
// build one directly.
class RowTableSource : public StateSource {
 public:
  struct TimedRow {
    StateRow row;
    std::optional<double> from;
    std::optional<double> until;
  };

  void Add(StateQuery query, TimedRow row) { Rows(query).push_back(std::move(row)); }
  void Query(StateQuery query, CaptureTime t, RowVisitor& visitor) override;
  const std::vector<TimedRow>& RowsOf(StateQuery q) const {
    return q == StateQuery::Sessions ? sessions_ : q == StateQuery::OpenFiles ? open_files_ : tree_connects_;
  }

 private:
  std::vector<TimedRow>& Rows(StateQuery q) { return const_cast<std::vector<TimedRow>&>(RowsOf(q)); }
  std::vector<TimedRow> sessions_;
  std::vector<TimedRow> open_files_;
  std::vector<TimedRow> tree_connects_;
};

}  // namespace tov
