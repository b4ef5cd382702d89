// The state timeline file, for replay and tests: the sessions, tree connects
// and open files of a server over time, read once at start.
//
//   {"sessions": [ROW...], "open_files": [ROW...], "tcons": [ROW...]}
//
// Each list may be missing. Tree-connect rows keep smbstatus's keys
// (tcon_id, session_id, service, machine, connected_at), the others the
// property names of the snapshots.
//
// A ROW maps property names to values, plus the optional numbers "from" and
// "until" (seconds since the epoch, fractions allowed): the row belongs to
// the snapshot of a frame captured at t when from <= t < until; a missing
// bound is open. Text forms: a string is the text, an integer its decimal
// digits, true and false "True" and "False", a number with a fraction or an
// exponent its shortest decimal text as JSON writes it ("1.5", "1e+20"), so
// that a numeric property reads its integer part; null or a missing key is
// absent. An object or array as a property's value, a bound that is not a
// number, or a list that is not a list of objects refuses the file. Keys
// outside the property names are ignored.
#pragma once

#include <memory>
#include <string>

#include "server/state_source.h"

namespace tov {

// The rows of the file at `path`. Nothing, and one message naming the file
// (and the line and column where the parser gives them) in `error`, when the
// file cannot be read or is not a timeline.
std::unique_ptr<RowTableSource> LoadStateTimeline(const std::string& path, std::string& error);

// The same for a timeline already read into `text`, named `name` in `error`.
std::unique_ptr<RowTableSource> ParseStateTimeline(const std::string& text, const std::string& name,
                                                   std::string& error);

}  // namespace tov
