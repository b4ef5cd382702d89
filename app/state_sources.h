// The server-state source the settings ask for: a state timeline file when
// one is set, else the local Samba server.
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "server/state_source.h"

// Nothing and a clear message in `error` when the source cannot be opened
// (a timeline file that cannot be read or parsed).
std::unique_ptr<tov::StateSource> OpenStateSource(const ServerOption_ST& options, std::string& error);
