#pragma once
// Test support: a scratch database on the shared test MariaDB, and a raw connection that looks at
// tables without going through the pool.
#include <optional>
#include <string>
#include <vector>

namespace orvex::sqltest {

struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// The test server from ORVEX_TEST_DB_*; nullopt when the run did not export it.
std::optional<Server> FromEnv();

// Rows as texts; a NULL column is nullopt.
using RawRows = std::vector<std::vector<std::optional<std::string>>>;

// Creates orvex_t_<stem>_<pid> with the given default character set, applies db/schema.sql,
// drops it on destruction.
class ScratchDB {
 public:
  ScratchDB(const Server& server, const std::string& stem, const std::string& charset = "utf8mb4");
  ~ScratchDB();
  ScratchDB(const ScratchDB&) = delete;
  ScratchDB& operator=(const ScratchDB&) = delete;

  const std::string& Name() const { return name_; }
  // "user:password@tcp(host:port)/name?options".
  std::string DSN(const std::string& options = "charset=utf8mb4&parseTime=true&loc=Local") const;
  // Runs one statement on a private connection; aborts the test run on failure.
  RawRows Raw(const std::string& statement) const;
  // Number of live server connections of the test user on this database.
  int Connections() const;

 private:
  Server server_;
  std::string name_;
};

}  // namespace orvex::sqltest
