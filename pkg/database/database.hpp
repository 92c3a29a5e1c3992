#pragma once
#include "pkg/config/config.hpp"
#include "pkg/errors/errors.hpp"

namespace orvex::sql {
class DB;
}

namespace orvex::database {
// Opens the pool from cfg.GetDSN(), applies the pool limits, pings twice, logs "数据库连接成功".
errors::Status InitDatabase(const config::Config& cfg);
// Closes the pool; no error when it was never opened.
errors::Status CloseDatabase();
// The process-wide handle, nullptr before InitDatabase succeeded.
sql::DB* DB();
}  // namespace orvex::database
