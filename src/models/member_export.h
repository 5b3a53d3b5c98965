#pragma once
// Everything the site holds on one member, as one JSON document for the member to take away:
// the account and its addresses, the subscription rows, the sign-ins, the passkeys' public
// parts, the activity record and the subjects of recent mail. Built by the database in one
// statement, so the parts agree with one another. Nothing secret is in it: no password hash, no
// authenticator key, no hash of a recovery code, token or browser cookie. README ("Your data")
// describes every field.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "db/pool.h"

namespace models {

// The most rows of each list the document holds, newest first; README says so too.
inline constexpr int kExportActivityRows = 1000;
inline constexpr int kExportSignInRows = 100;
inline constexpr int kExportSubscriptionRows = 100;
inline constexpr int kExportMailRows = 500;
inline constexpr int kExportMailDays = 30;

// The value of the document's "format" member; changes when a field changes meaning.
inline constexpr const char* kExportFormat = "members-data/1";

struct MemberExport {
  std::shared_ptr<db::Pool> pool;

  // The document of account id (compact JSON, UTF-8); ErrNoRecord when there is no such account.
  base::Task<base::Result<std::string>> document(int32_t id) const;
};

}  // namespace models
