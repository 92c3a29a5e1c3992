// orvex-api killed with SIGKILL in the middle of a burst of writes: every row stays whole, no
// write is half done, every registration that was answered 200 is stored, and a new server
// process on the same table carries on.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <sstream>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kIdleRedisDb = 15;  // limiter off: nothing is stored
// Sets the number of load threads, of seed accounts and of successful writes awaited before the
// kill, so each thread has its own account.
constexpr int kThreads = 12;

// Splits query output into rows at newlines and columns at tabs: "1\ta\n" gives one row of two
// columns, and empty output gives no rows. An empty last column is dropped, so the row comes out
// one column short.
std::vector<std::vector<std::string>> Rows(const std::string& tsv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(tsv);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream l(line);
    std::string c;
    while (std::getline(l, c, '\t')) cols.push_back(c);
    rows.push_back(cols);
  }
  return rows;
}

// Each round runs a burst of writes, kills the server inside it, checks the table directly through
// SQL, then starts a new process that the next round kills in turn.
TEST(CrashFault, SigkillMidBurstLeavesWholeRowsAndKeepsAnsweredRegistrations) {
  if (!t::HaveServices()) GTEST_SKIP() << "local MariaDB/Redis not configured";
  t::TestDatabase db("f_crash");
  int port = t::FreePort();
  // Kept for the restarts, which must come up on the same port and database.
  const std::string yaml = t::ServerProcess::ConfigYaml(port, db.Name(), kIdleRedisDb);
  auto server = std::make_unique<t::ServerProcess>();
  ASSERT_TRUE(server->Start(yaml, {"-env", "dev"}, {}, port)) << server->Stderr();

  auto reg = [&](const std::string& name) {
    return t::Http(port, "POST", "/api/auth/register", f::Json(),
                   R"({"name":")" + name + R"(","password":"pw-123456"})");
  };
  auto admin = reg("admin");
  ASSERT_EQ(admin.status, 200) << admin.body;
  std::string admin_token = f::Field(admin.body, "token");
  // One account per thread whose password and status that thread changes.
  std::vector<std::string> ids(kThreads), tokens(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    auto r = reg("seed" + std::to_string(i));
    ASSERT_EQ(r.status, 200) << r.body;
    ids[size_t(i)] = f::Field(r.body, "id");
    tokens[size_t(i)] = f::Field(r.body, "token");
  }

  std::mt19937 rng(std::random_device{}());
  // Lives across rounds, so a later kill must not lose earlier registrations either.
  std::map<std::string, std::string> answered;  // name -> id of every registration answered 200
  std::mutex mu;
  int rounds = int(f::EnvLong("ORVEX_FAULTS_CRASH_ROUNDS", 3));
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> writes{0};
    {
      f::Load burst(kThreads, [&](int th, long i) {
        // Round, thread and step make each name unique, as in "c1_4_6", so no registration can
        // collide with an earlier one.
        std::string tag = std::to_string(round) + "_" + std::to_string(th) + "_" + std::to_string(i);
        switch (i % 3) {
          case 0: {
            std::string name = "c" + tag;
            auto r = reg(name);
            if (r.status == 200) {
              std::lock_guard lock(mu);
              answered[name] = f::Field(r.body, "id");
            }
            if (r.status == 200) ++writes;
            return f::Outcome{"register", r.status, r.body, {}};
          }
          case 1: {
            // This case sees i = 1, 4, 7 and so on, so the status alternates: 0 at i = 1, 1 at i =
            // 4. The password change at i = 2 therefore runs on an account with status 0 and must
            // still answer 200.
            auto r = t::Http(port, "PUT", "/api/admin/users/" + ids[size_t(th)] + "/status", f::Json(admin_token),
                             i % 2 ? R"({"status":0})" : R"({"status":1})");
            if (r.status == 200) ++writes;
            return f::Outcome{"status", r.status, r.body, {}};
          }
          default: {
            // The same password again: whichever write the kill interrupts, the old one still works.
            auto r = t::Http(port, "PUT", "/api/user/password", f::Json(tokens[size_t(th)]),
                             R"({"old_password":"pw-123456","new_password":"pw-123456"})");
            if (r.status == 200) ++writes;
            return f::Outcome{"password", r.status, r.body, {}};
          }
        }
      });
      // Kill at a random moment once the burst is well under way.
      f::Eventually(10s, [&] { return writes >= kThreads; });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
      // The kill comes before burst.Stop(), while the threads are still sending. The expected
      // result is 128 + 9 = 137; another value means the process ended some other way.
      EXPECT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
      // Joins the threads, after which the outcomes and the answered map can be read without the
      // lock.
      burst.Stop();
      int interrupted = 0;
      for (const auto& o : burst.Outcomes()) {
        // Status 0 stands for a request that got no answer. An error status such as 500 fails the
        // test even during the kill.
        EXPECT_TRUE(o.status == 200 || o.status == 0) << o.what << ": " << o.status << " " << o.body;
        interrupted += o.status == 0;
      }
      EXPECT_GT(interrupted, 0) << "the kill met no request in flight";
    }

    // The killed process's connections go away, and their open transactions with them.
    EXPECT_TRUE(f::Eventually(10s, [&] {
      return db.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db.Name() +
                      "' AND ID <> CONNECTION_ID()") == "0\n";
    }));
    auto rows =
        Rows(db.Query("SELECT id, name, password, status, created_at, updated_at, updated_at >= created_at "
                      "FROM `user` ORDER BY id"));
    // The admin and the 12 seed accounts make 13 rows at least.
    ASSERT_GE(rows.size(), size_t(kThreads + 1));
    std::map<std::string, std::string> stored;
    // A bcrypt hash at cost 10 is a 7-character prefix plus 53 characters of salt and digest, so a
    // truncated value fails.
    const std::regex hash(R"(^\$2a\$10\$[./A-Za-z0-9]{53}$)");
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
    for (const auto& r : rows) {
      // Must stop the test here, since the checks below index up to r[6].
      ASSERT_EQ(r.size(), 7u) << ::testing::PrintToString(r);
      EXPECT_TRUE(std::regex_match(r[2], hash)) << "id " << r[0] << ": " << r[2];
      EXPECT_TRUE(r[3] == "0" || r[3] == "1") << "id " << r[0];
      // The pattern alone would accept a zero date, hence the separate test for year 0000.
      EXPECT_TRUE(std::regex_match(r[4], stamp) && !r[4].starts_with("0000")) << "id " << r[0] << ": " << r[4];
      EXPECT_TRUE(std::regex_match(r[5], stamp) && !r[5].starts_with("0000")) << "id " << r[0] << ": " << r[5];
      EXPECT_EQ(r[6], "1") << "id " << r[0] << " updated before created";
      stored[r[1]] = r[0];
    }
    // Checked in one direction only: a row may be stored although the kill swallowed its answer.
    for (const auto& [name, id] : answered) {
      ASSERT_TRUE(stored.contains(name)) << name << " was answered 200 but is not stored";
      EXPECT_EQ(stored[name], id) << name;
    }

    // A new process on the same table: no lock was left behind, and answered accounts log in.
    server = std::make_unique<t::ServerProcess>();
    ASSERT_TRUE(server->Start(yaml, {"-env", "dev"}, {}, port)) << server->Stderr();
    if (!answered.empty()) {
      // rbegin() is the last name in string order, not the newest: "c0_9_3" sorts after "c0_11_6".
      auto login = t::Http(port, "POST", "/api/auth/login", f::Json(),
                           R"({"name":")" + answered.rbegin()->first + R"(","password":"pw-123456"})");
      EXPECT_EQ(login.status, 200) << login.body;
    }
    // Writes to every seed row, so a leftover row lock would show, and returns all accounts to
    // status 1 for the next round.
    for (int i = 0; i < kThreads; ++i) {
      auto r = t::Http(port, "PUT", "/api/admin/users/" + ids[size_t(i)] + "/status", f::Json(admin_token),
                       R"({"status":1})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  // With an empty map the durability checks above would pass without testing anything.
  EXPECT_FALSE(answered.empty()) << "no registration completed before the kills";
}

}  // namespace
