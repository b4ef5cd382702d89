// Keytabs made from the recorded member's keytab, for the tests of what a
// wrong key does.
#pragma once

#include <krb5/krb5.h>

#include <functional>
#include <string>

namespace tov {

namespace test {

// The recorded member's keytab (tests/fixtures/kerberos_sessions.keytab).
extern const std::string kMemberKeytab;

// Writes to `path` a copy of the member's keytab with every entry changed
// by `change`; false when libkrb5 could not.
bool WriteKeytab(const std::string& path, const std::function<void(krb5_keytab_entry&)>& change);

}  // namespace test

}  // namespace tov
