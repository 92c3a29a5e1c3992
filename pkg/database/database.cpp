#include "pkg/database/database.hpp"

#include <cctype>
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

// The nodes of database.addrs and whether their sessions read causally.
errors::Result<sql::Cluster> ClusterOf(const config::DatabaseConfig& d) {
  sql::Cluster c;
  c.addrs = d.Addrs;
  std::string v = d.CausalReads;
  for (char& ch : v) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // A YAML boolean reaches a text field as "1" or "0".
  if (v.empty() || v == "true" || v == "1") {
    c.causalReads = true;
  } else if (v == "false" || v == "0") {
    c.causalReads = false;
  } else {
    return errors::Fail("database.causalReads: unknown value \"" + d.CausalReads + "\" (want true or false)");
  }
  return c;
}

// Account 1 is the administrator: a node whose auto-increment settings give the first row another
// ID makes that account never exist when the first registration goes through it.
void WarnAboutAutoIncrement(sql::DB& db) {
  for (const auto& [addr, row] : db.AskNodes("SELECT @@auto_increment_increment, @@auto_increment_offset")) {
    if (!row || row->size() < 2) continue;
    const std::string& increment = (*row)[0];
    const std::string& offset = (*row)[1];
    if (increment == "1" || offset == "1") continue;
    applog::Warn("database node " + addr + " has auto_increment_increment " + increment +
                 " and auto_increment_offset " + offset + ": the first account registered through it gets ID " +
                 offset +
                 ", not 1 (the administrator); set wsrep_auto_increment_control=OFF and auto_increment_increment=1 on "
                 "every node "
                 "(docs/scale-out.md)");
  }
}

}  // namespace

errors::Status InitDatabase(const config::Config& cfg) {
  auto tls = TransportSecurity(cfg.Database);
  if (!tls) return errors::WrapFail("连接数据库失败", tls.error());
  auto cluster = ClusterOf(cfg.Database);
  if (!cluster) return errors::WrapFail("连接数据库失败", cluster.error());
  auto db = sql::DB::Open(cfg.GetDSN(), std::move(*tls), std::move(*cluster));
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
  if ((*db)->Clustered()) WarnAboutAutoIncrement(**db);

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
