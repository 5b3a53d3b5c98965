/*
 * Defines the db layer's shared error values, whose messages are the texts callers and logs see.
 */
#include "db/pool.h"
#include "db/row.h"

namespace db {
const base::Error ErrNoRows = base::Error::make("sql: no rows in result set");
const base::Error ErrPoolTimeout =
    base::Error::make("db: no free database connection within the acquire timeout");
const base::Error ErrStatementTimeout =
    base::Error::make("db: the database did not answer within the statement timeout");
const base::Error ErrTooManyRows =
    base::Error::make("db: the query gave more rows than it may read");
}  // namespace db
