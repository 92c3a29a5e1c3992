#pragma once
// Lookups by ID that arrive on one I/O thread while one of them is out go out together, as one
// statement, once it is back. Not for users of the repository.
#include <cstdint>
#include <source_location>
#include <string>

#include "internal/model/user.hpp"
#include "pkg/async/task.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::repository::detail {

// The single lookup's text; a batch's rows are those this gives for each of its IDs.
inline constexpr std::string_view kByID = "SELECT * FROM `user` WHERE (id = ?) ORDER BY `user`.`id` ASC LIMIT 1";

// Row r as a record; every column that can't be read is reported.
errors::Status ScanUser(const sql::Rows& rows, size_t r, model::User& out);
// The first row as a record, or the not-found error.
errors::Result<model::User> FirstUser(const errors::Result<sql::Rows>& rows);

// GetByIDAsync on an I/O thread (a single-threaded executor): lookups queued on one queue
// name (one per repository) share a call; `where` is the caller's, for the statement log.
async::Task<errors::Result<model::User>> BatchedByID(sql::DB& db, std::string queue, uint64_t id,
                                                     std::source_location where);

}  // namespace orvex::repository::detail
