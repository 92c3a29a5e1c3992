/*
 * Gives tests a throwaway database and a way to the server that does not use the pool. FromEnv
 * tells where the server is, the ScratchDB constructor creates the database and loads the schema,
 * and the destructor drops it. Setup, queries and removal each open a connection of their own, so
 * no session state passes between them.
 */
#include "pkg/sql/sqltest.hpp"

#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvex::sqltest {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// TCP is forced because the client library would otherwise use a Unix socket for localhost.
// Multiple statements are allowed so that the schema file can be sent in one call. The caller
// closes the handle.
MYSQL* Connect(const Server& s, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), db, unsigned(s.port), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    // The text belongs to the handle, so it is copied before the close.
    std::string err = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("raw connect: " + err);
  }
  mysql_set_character_set(m, "utf8mb4");
  return m;
}

RawRows Run(MYSQL* m, const std::string& stmt) {
  if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) {
    throw std::runtime_error("raw query failed: " + std::string(mysql_error(m)) + " in: " + stmt);
  }
  // Rows of several results end up in one list. Pending results have to be read before the
  // connection can take another statement.
  RawRows out;
  do {
    if (MYSQL_RES* res = mysql_store_result(m)) {
      unsigned n = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* len = mysql_fetch_lengths(res);
        std::vector<std::optional<std::string>> r;
        for (unsigned i = 0; i < n; ++i) {
          if (row[i]) {
            r.emplace_back(std::string(row[i], len[i]));
          } else {
            r.emplace_back(std::nullopt);
          }
        }
        out.push_back(std::move(r));
      }
      mysql_free_result(res);
    }
  } while (mysql_next_result(m) == 0);
  return out;
}

std::string SchemaPath() {
  std::string root = Env("ORVEX_SOURCE_DIR");
  if (root.empty()) root = ORVEX_SQLTEST_SOURCE_DIR;
  return root + "/db/schema.sql";
}

}  // namespace

std::optional<Server> FromEnv() {
  Server s;
  s.host = Env("ORVEX_TEST_DB_HOST");
  std::string port = Env("ORVEX_TEST_DB_PORT");
  // Only host and port decide; an empty user or password is passed on as it is.
  if (s.host.empty() || port.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  s.user = Env("ORVEX_TEST_DB_USER");
  s.password = Env("ORVEX_TEST_DB_PASSWORD");
  return s;
}

ScratchDB::ScratchDB(const Server& server, const std::string& stem, const std::string& charset)
    : server_(server), name_("orvex_t_" + stem + "_" + std::to_string(::getpid())) {
  // Read first, so a missing schema fails before anything is created.
  std::ifstream in(SchemaPath());
  if (!in) throw std::runtime_error("cannot read " + SchemaPath());
  std::stringstream schema;
  schema << in.rdbuf();
  MYSQL* m = Connect(server_, nullptr);
  // Process ids come round again, so a database left under this name is removed.
  Run(m, "DROP DATABASE IF EXISTS `" + name_ + "`");
  Run(m, "CREATE DATABASE `" + name_ + "` CHARACTER SET " + charset);
  Run(m, "USE `" + name_ + "`");
  Run(m, schema.str());
  mysql_close(m);
}

ScratchDB::~ScratchDB() {
  // An exception leaving a destructor would end the program, so a failed drop is only printed.
  try {
    MYSQL* m = Connect(server_, nullptr);
    Run(m, "DROP DATABASE IF EXISTS `" + name_ + "`");
    mysql_close(m);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dropping %s: %s\n", name_.c_str(), e.what());
  }
}

std::string ScratchDB::DSN(const std::string& options) const {
  return server_.user + ":" + server_.password + "@tcp(" + server_.host + ":" + std::to_string(server_.port) + ")/" +
         name_ + "?" + options;
}

RawRows ScratchDB::Raw(const std::string& statement) const {
  MYSQL* m = Connect(server_, name_.c_str());
  try {
    auto rows = Run(m, statement);
    mysql_close(m);
    return rows;
  } catch (...) {
    mysql_close(m);
    throw;
  }
}

int ScratchDB::Connections() const {
  // The raw connection itself is counted too, so it is subtracted.
  auto rows = Raw("SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = '" + name_ + "'");
  return std::atoi(rows.at(0).at(0).value_or("0").c_str()) - 1;
}

}  // namespace orvex::sqltest
