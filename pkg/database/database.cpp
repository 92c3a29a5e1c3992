#include "pkg/database/database.hpp"

#include <chrono>
#include <memory>

#include "pkg/applog/applog.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::database {

namespace {

constexpr auto kConnMaxLifetime = std::chrono::hours(1);

std::unique_ptr<sql::DB> g_db;

}  // namespace

errors::Status InitDatabase(const config::Config& cfg) {
  auto db = sql::DB::Open(cfg.GetDSN());
  if (!db) return errors::WrapFail("连接数据库失败", db.error());

  (*db)->SetMaxIdleConns(cfg.Database.MaxIdleConns);
  (*db)->SetMaxOpenConns(cfg.Database.MaxOpenConns);
  (*db)->SetConnMaxLifetime(kConnMaxLifetime);

  // On failure the pool stays open and the handle unset: start-up ends the process anyway.
  if (auto st = (*db)->Ping(); !st) {
    static std::unique_ptr<sql::DB> leftOpen;
    leftOpen = std::move(*db);
    return errors::WrapFail("数据库连接测试失败", st.error());
  }
  if (cfg.Server.Mode == "debug") (*db)->SetDebug(true);

  g_db = std::move(*db);
  applog::Print("数据库连接成功");
  return {};
}

errors::Status CloseDatabase() {
  if (!g_db) return {};
  return g_db->Close();
}

sql::DB* DB() { return g_db.get(); }

}  // namespace orvex::database
