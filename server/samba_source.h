// The live source: the local Samba server's sessions, tree connects and open
// files, as `smbstatus --json` reports them, in the property names of the
// snapshots.
#pragma once

#include <initializer_list>
#include <string>

#include "server/state_source.h"

namespace tov {

struct SambaTools {
  std::string smbstatus;  // absolute path of smbstatus
  std::string smb_conf;   // passed as "-s SMBCONF" when set
  int time_limit_ms = 5000;
};

// One query of a report and the visitor of its rows.
struct QueryVisit {
  StateQuery query;
  RowVisitor& visitor;
};

// Hands the rows of each query of `visits`, in turn, to its visitor, from
// the report of `smbstatus --json` in `json_text`. False, with the reason
// in `failure`, when the text is not such a report; rows already visited
// stay visited.
bool VisitSmbStatusReport(const std::string& json_text, std::initializer_list<QueryVisit> visits,
                          std::string& failure);

// Runs smbstatus once per query; nothing is kept between queries but whether
// the last one failed, so that a run of failures is reported once.
class SambaStatusSource final : public StateSource {
 public:
  explicit SambaStatusSource(SambaTools tools) : tools_(std::move(tools)) {}
  void Query(StateQuery query, CaptureTime t, RowVisitor& visitor) override { TryQuery(query, t, visitor); }
  bool TryQuery(StateQuery query, CaptureTime t, RowVisitor& visitor) override;
  bool TryQuerySessionsAndTrees(CaptureTime t, RowVisitor& sessions, RowVisitor& trees) override;

 private:
  // Runs smbstatus and hands its report's rows to `visits`; false when it
  // failed.
  bool List(std::initializer_list<QueryVisit> visits);
  bool RunSmbStatus(std::string& json_text, std::string& failure);
  void NoteOutcome(bool ok, const std::string& failure);

  SambaTools tools_;
  bool failing_ = false;
};

}  // namespace tov
