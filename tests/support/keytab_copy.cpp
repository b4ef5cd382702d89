/*
 * Copies the recorded member's keytab into a new keytab file entry by entry through libkrb5, with
 * the caller's callback changing each entry before it is added.
 */
#include "support/keytab_copy.h"

namespace tov {

namespace test {

const std::string kMemberKeytab = std::string(TOV_SOURCE_DIR) + "/tests/fixtures/kerberos_sessions.keytab";

bool WriteKeytab(const std::string& path, const std::function<void(krb5_keytab_entry&)>& change) {
  krb5_context context = nullptr;
  if (krb5_init_secure_context(&context) != 0) return false;
  krb5_keytab from = nullptr;
  krb5_keytab to = nullptr;
  krb5_kt_cursor cursor;
  // The steps run in order and stop at the first failure; FILE: names a keytab that is only read,
  // WRFILE: one that can be written.
  bool written = krb5_kt_resolve(context, ("FILE:" + kMemberKeytab).c_str(), &from) == 0 &&
                 krb5_kt_resolve(context, ("WRFILE:" + path).c_str(), &to) == 0 &&
                 krb5_kt_start_seq_get(context, from, &cursor) == 0;
  if (written) {
    krb5_keytab_entry entry;
    while (krb5_kt_next_entry(context, from, &entry, &cursor) == 0) {
      change(entry);
      // The add comes first, so a failed add does not stop later entries from being added and
      // freed; written stays false from then on.
      written = krb5_kt_add_entry(context, to, &entry) == 0 && written;
      krb5_free_keytab_entry_contents(context, &entry);
    }
    krb5_kt_end_seq_get(context, from, &cursor);
  }
  // Only handles that were resolved are closed, and before the context they need is freed.
  if (from != nullptr) krb5_kt_close(context, from);
  if (to != nullptr) krb5_kt_close(context, to);
  krb5_free_context(context);
  return written;
}

}  // namespace test

}  // namespace tov
