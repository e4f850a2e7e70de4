// Access to the insides of a DvrDb, for the package's tests.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "pkg/dvr/dvr_db.h"

namespace dvr::internal {

struct DvrDbPeer {
  // The index's own connection.
  static sqlite3* Connection(DvrDb& db);
  // The free copies of each statement, in the order setStmt, getOneStmt,
  // getRangeStmt, getFilesRangeStmt, deleteRangeStmt, updateOffsetStmt.
  static std::vector<std::size_t> FreeCopies(DvrDb& db);
};

}  // namespace dvr::internal
