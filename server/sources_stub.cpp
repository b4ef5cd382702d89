// Placeholder until the Samba and timeline sources land: no sessions.
#include "server/sources.h"

std::unique_ptr<tov::StateSource> OpenStateSource(const ServerOption_ST&, std::string&) {
  return std::make_unique<tov::RowTableSource>();
}
