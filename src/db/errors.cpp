#include "db/row.h"

namespace db {
const base::Error ErrNoRows = base::Error::make("sql: no rows in result set");
}  // namespace db
