#include "pkg/database/database.hpp"

#include <chrono>
#include <memory>

#include "pkg/applog/applog.hpp"
#include "pkg/sql/sql.hpp"

namespace orvex::database {

namespace {

constexpr auto kConnMaxLifetime = std::chrono::hours(1);

std::unique_ptr<sql::DB> g_db;

// The transport settings, with the start-up warnings for the ones that weaken it.
errors::Result<sql::TLS> TransportSecurity(const config::DatabaseConfig& d) {
  auto mode = config::ParseTLSMode("database.tls", d.TLS);
  if (!mode) return std::unexpected(mode.error());
  sql::TLS tls;
  switch (*mode) {
    case config::TLSMode::kOff:
      break;
    case config::TLSMode::kVerify:
      tls.mode = sql::TLS::Mode::kVerify;
      tls.caFile = d.TLSCA;
      break;
    case config::TLSMode::kSkipVerify:
      tls.mode = sql::TLS::Mode::kSkipVerify;
      applog::Warn(
          "database.tls is \"skip-verify\": the connection is encrypted, but the server's "
          "certificate is not checked");
      break;
    case config::TLSMode::kPreferred:
      tls.mode = sql::TLS::Mode::kPreferred;
      applog::Warn(
          "database.tls is \"preferred\": the server's certificate is not checked, and the "
          "connection is plain text when the server offers no TLS");
      break;
  }
  if (!d.TLSCA.empty() && *mode != config::TLSMode::kVerify) {
    applog::Warn("database.tlsCA is used only with database.tls \"true\"");
  }
  return tls;
}

}  // namespace

errors::Status InitDatabase(const config::Config& cfg) {
  auto tls = TransportSecurity(cfg.Database);
  if (!tls) return errors::WrapFail("连接数据库失败", tls.error());
  auto db = sql::DB::Open(cfg.GetDSN(), std::move(*tls));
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
