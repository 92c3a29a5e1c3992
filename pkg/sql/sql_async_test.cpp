// QueryAsync against the test MariaDB: the same answers as Query, and its own ways to fail
// (the pool exhausted, the connection lost mid-statement, the table changed under it).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <regex>
#include <thread>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"
#include "test/support/net.hpp"

namespace orvex::sql {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts QueryAsync on ctx; the future is ready when it has answered.
std::future<errors::Result<Rows>> Start(asio::io_context& ctx, DB& db, std::string_view query, Args args = {}) {
  // The completion handler shares ownership of the promise, since it runs from ctx after this
  // function has returned.
  auto done = std::make_shared<std::promise<errors::Result<Rows>>>();
  auto answer = done->get_future();
  // An Asio coroutine starts only when ctx runs it, and query is a view, so the caller's text must
  // stay alive after this returns. The arguments are moved in and need no such care.
  asio::co_spawn(ctx, db.QueryAsync(query, std::move(args)), [done](std::exception_ptr e, errors::Result<Rows> r) {
    // An exception thrown here leaves through ctx.run(): in RunAsync it reaches the test, on an
    // IOThread it ends the process.
    if (e) std::rethrow_exception(e);
    done->set_value(std::move(r));
  });
  return answer;
}

// QueryAsync on a context run by the calling thread.
errors::Result<Rows> RunAsync(DB& db, std::string_view query, Args args = {}) {
  asio::io_context ctx;
  auto answer = Start(ctx, db, query, std::move(args));
  // The spawned coroutine counts as work of ctx, so run() returns only once it has finished, and
  // get() below finds the answer ready.
  ctx.run();
  return answer.get();
}

// A context run by its own thread (an I/O thread's stand-in) until destroyed.
struct IOThread {
  asio::io_context ctx;
  // Without the guard, run() would return at once on a context that has nothing to do yet.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  // Declared last because members are built in order: the thread uses ctx as soon as it starts,
  // and the guard must already be in place.
  std::thread runner{[this] { ctx.run(); }};
  ~IOThread() {
    // Dropping the guard before the join lets run() return once pending work is done; a join with
    // the guard still held would never end.
    work.reset();
    runner.join();
  }
};

// A loopback TCP relay to the test server that can be told to close every new connection at
// once, as a server at its connection limit does; connections already relayed go on working.
class Relay {
 public:
  Relay(const std::string& host, int port) : port_(testing::FreePort()) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0) port_ = 0;
    target_.sin_family = AF_INET;
    target_.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &target_.sin_addr);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  int Port() const { return port_; }
  void Refuse(bool on) { refuse_ = on; }
  int Refused() const { return refused_; }

 private:
  void Accept() {
    while (!stop_) {
      int in = ::accept(listen_, nullptr, nullptr);
      if (in < 0) return;
      if (refuse_) {
        ++refused_;
        ::close(in);
        continue;
      }
      int out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(out, reinterpret_cast<sockaddr*>(&target_), sizeof target_) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([in, out] { Pump(in, out); });
    }
  }
  static void Pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (::poll(p, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, size_t(n)) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }
  int port_;
  int listen_ = -1;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false}, refuse_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

// Needs a successful result whose first cell was read as unsigned, as CONNECTION_ID() is; another
// type or an empty answer throws.
uint64_t ConnectionID(const errors::Result<Rows>& r) { return std::get<uint64_t>(r->rows.at(0).at(0)); }

class SqlAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = sqltest::FromEnv();
    // The skip returns from SetUp and the test body does not run, so tests may use db_ unchecked.
    if (!server_) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    scratch_ = std::make_unique<sqltest::ScratchDB>(*server_, "sqlasync");
    auto db = DB::Open(scratch_->DSN("charset=utf8mb4&parseTime=true&loc=Asia%2FShanghai"));
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  // The server's thread of this database's statement, once it runs (the list may show the
  // bound values in place of the placeholders).
  std::string RunningStatement(std::string statement) {
    // A '%' matches both forms: "SELECT SLEEP(%) AS async" finds "SLEEP(?)" as well as
    // "SLEEP(30)". LIKE compares the whole text, so the polling query, which merely contains the
    // pattern, does not find itself.
    std::replace(statement.begin(), statement.end(), '?', '%');
    // Polls until the statement is seen, so it has to run much longer than the 5 ms between looks;
    // the callers use SLEEP(30).
    for (;;) {
      auto rows = scratch_->Raw("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + scratch_->Name() +
                                "' AND COMMAND <> 'Killed' AND INFO LIKE '" + statement + "'");
      if (!rows.empty()) return *rows.at(0).at(0);
      std::this_thread::sleep_for(5ms);
    }
  }
  std::optional<sqltest::Server> server_;
  std::unique_ptr<sqltest::ScratchDB> scratch_;
  // Declared after scratch_ and so destroyed before it: the pool's connections go first, then the
  // scratch database.
  std::unique_ptr<DB> db_;
};

TEST_F(SqlAsync, AnswersAndFailsAsQueryDoes) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (i INT, u INT UNSIGNED, s VARCHAR(300), d DATETIME, n INT)"));
  // 2025-03-01 06:05:09 UTC, while the DSN's zone is Asia/Shanghai. Whole seconds fit a DATETIME
  // without a fraction, so the first case's WHERE d = ? can match the stored row.
  auto t = timefmt::Time::In(timefmt::SysNanos(std::chrono::seconds(1740809109)), timefmt::Zone::UTC());
  // Values at the edges: a negative number, the largest INT UNSIGNED, NULL, and a text longer than
  // the 250 bytes that a one-byte length can describe in the MySQL protocol.
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?,?,?,?,?)", {-5, 4294967295u, std::string(300, 'x'), t, nullptr}));
  struct Case {
    std::string query;
    Args args;
  };
  // The first three succeed, the second with columns but no rows. The last three fail through a
  // missing table, a missing argument and a syntax error.
  const std::vector<Case> cases = {
      {"SELECT i, u, s, d, n FROM t WHERE d = ?", {t}},
      {"SELECT i FROM t WHERE i = ?", {7}},
      {"SELECT ? + 1, ?, ?", {int64_t(41), "text", nullptr}},
      {"SELECT * FROM no_such_table", {}},
      {"SELECT ?", {}},
      {"SELEC 1", {}},
  };
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto want = db_->Query(c.query, c.args);
    auto got = RunAsync(*db_, c.query, c.args);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().Message() : got.error().Message());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(got->columns, want->columns);
    EXPECT_EQ(got->rows, want->rows);
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  // Three failing cases, each run through Query and QueryAsync, make 6.
  EXPECT_EQ(db_->GetStats().statement_errors, 6u) << "each failure logged once per path" << log;
  // The one dial is the ping made by Open.
  EXPECT_EQ(db_->GetStats().opened, 1) << "the same connection served both paths";

  ASSERT_TRUE(db_->Close());
  auto closed = RunAsync(*db_, "SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), kClosedText);
}

TEST_F(SqlAsync, WaitingForAConnectionLeavesTheThreadFree) {
  // With a limit of one, the transaction below holds the only connection and the statement has to
  // wait.
  db_->SetMaxOpenConns(1);
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  IOThread io;
  auto answer = Start(io.ctx, *db_, "SELECT 1");
  while (db_->GetStats().waiting == 0) std::this_thread::sleep_for(5ms);
  // The thread that started the statement still runs other work meanwhile.
  std::promise<void> ticked;
  // The timer shares the context's single thread, so its handler could not run if QueryAsync
  // blocked there.
  asio::steady_timer timer(io.ctx, 1ms);
  timer.async_wait([&](boost::system::error_code) { ticked.set_value(); });
  ticked.get_future().wait();
  // A zero timeout only looks: the transaction still holds the connection, so no answer can have
  // come.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  // Ending the transaction gives the connection back, which lets the waiting statement go on.
  ASSERT_TRUE((*tx)->Commit());
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Message();
  Stats st = db_->GetStats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.waits, 1);
  EXPECT_GT(st.wait_time.count(), 0);
}

TEST_F(SqlAsync, DeadIdleConnectionIsReplacedWithAWarning) {
  // The second call can't sidestep the killed connection by using another one.
  db_->SetMaxOpenConns(1);
  auto id = RunAsync(*db_, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id) << id.error().Message();
  scratch_->Raw("KILL " + std::to_string(ConnectionID(id)));
  ::testing::internal::CaptureStderr();
  auto again = RunAsync(*db_, "SELECT CONNECTION_ID()");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(ConnectionID(again), ConnectionID(id));
  // The pattern is anchored at both ends and '.' does not match a newline, so stderr must hold
  // this one warning and nothing more.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[mysql\] .+ broken connection discarded: .+\n$)"))) << err;
  EXPECT_EQ(db_->GetStats().open, 1);
}

TEST_F(SqlAsync, ConnectionLostMidStatementFailsAsQueryDoes) {
  // No idle connection is kept: each statement dials anew, so a lost one is not retried. Each
  // run has its own text, so that a killed statement still listed is never taken for the next.
  db_->SetMaxIdleConns(0);
  auto lose = [&](const std::string& query, auto run) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Both paths block their caller until the statement ends, so it runs on a second thread while
    // this one finds and kills it.
    auto answer = std::async(std::launch::async, run);
    // A plain KILL ends the whole connection; KILL QUERY, used further down, ends only the
    // statement.
    scratch_->Raw("KILL " + RunningStatement(query));
    auto r = answer.get();
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(broken connection discarded: )"))) << err;
    return r;
  };
  const std::string blocking = "SELECT SLEEP(?) AS blocking", async = "SELECT SLEEP(?) AS async";
  auto want = lose(blocking, [&] { return db_->Query(blocking, {30}); });
  auto got = lose(async, [&] { return RunAsync(*db_, async, {30}); });
  ASSERT_FALSE(want);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want.error().Message());
  EXPECT_EQ(db_->GetStats().open, 0) << "the lost connection was closed";
  auto after = RunAsync(*db_, "SELECT 1");
  EXPECT_TRUE(after) << after.error().Message();

  // A statement killed alone fails and leaves its connection usable.
  db_->SetMaxIdleConns(1);
  // Leaves one idle connection behind, so the count taken next is a baseline that the interrupted
  // statement and the one after it must not raise.
  ASSERT_TRUE(RunAsync(*db_, "SELECT 1"));
  int64_t opened = db_->GetStats().opened;
  IOThread io;
  const std::string alone = "SELECT SLEEP(?) AS alone";
  ::testing::internal::CaptureStdout();
  auto slow = Start(io.ctx, *db_, alone, {30});
  scratch_->Raw("KILL QUERY " + RunningStatement(alone));
  auto interrupted = slow.get();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().Message(), "Error 1317 (70100): Query execution was interrupted");
  EXPECT_TRUE(RunAsync(*db_, "SELECT 2"));
  EXPECT_EQ(db_->GetStats().opened, opened);
}

TEST_F(SqlAsync, StatementIsPreparedAgainWhenTheTableChanges) {
  db_->SetMaxOpenConns(1);
  // The blocking and the non-blocking calls take the same steps on the same statements.
  struct Path {
    std::string table;
    bool async;
  };
  // Each path has its own table and query text, so neither starts with a statement the other has
  // already prepared.
  for (const Path& path : {Path{"ta", true}, Path{"tb", false}}) {
    SCOPED_TRACE(path.table);
    ASSERT_TRUE(db_->Exec("CREATE TABLE " + path.table + " (id INT PRIMARY KEY, a INT, b INT)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO " + path.table + " VALUES (1, 2, 3)"));
    const std::string query = "SELECT * FROM " + path.table + " WHERE id = ?";
    auto columns = [&] {
      auto r = path.async ? RunAsync(*db_, query, {1}) : db_->Query(query, {1});
      EXPECT_TRUE(r) << r.error().Message();
      return r ? r->columns : std::vector<std::string>{};
    };
    EXPECT_EQ(columns(), (std::vector<std::string>{"id", "a", "b"}));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The change comes from outside db_, so the pool learns of it only when it next uses its
    // prepared statement.
    scratch_->Raw("ALTER TABLE " + path.table + " ADD COLUMN c INT");
    auto added = columns();
    // Same count, other names: only the names tell the new shape.
    scratch_->Raw("ALTER TABLE " + path.table + " DROP COLUMN c, ADD COLUMN z INT AFTER id");
    auto renamed = columns();
    scratch_->Raw("ALTER TABLE " + path.table + " DROP COLUMN z");
    auto dropped = columns();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(added, (std::vector<std::string>{"id", "a", "b", "c"}));
    EXPECT_EQ(renamed, (std::vector<std::string>{"id", "z", "a", "b"}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"id", "a", "b"}));
    EXPECT_EQ(err, "") << "no connection was discarded";
    EXPECT_EQ(db_->GetStats().opened, 1);
    // Runs the same query text through the opposite path, on the single connection, after the last
    // change.
    auto other = path.async ? db_->Query(query, {1}) : RunAsync(*db_, query, {1});
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_EQ(other->columns, dropped) << "both paths share the connection's statements";
  }
}

// Runs `rounds` statements one after another, counting answers that are not its own.
asio::awaitable<void> Caller(DB& db, int id, int rounds, std::atomic<int>& wrong) {
  for (int i = 0; i < rounds; ++i) {
    Args args{int64_t(id) * 100 + i};
    auto r = co_await db.QueryAsync("SELECT ?", std::move(args));
    if (!r || std::get<int64_t>(r->rows.at(0).at(0)) != int64_t(id) * 100 + i) ++wrong;
  }
}

// Callers on a few I/O threads, many more than connections, each running statements one after
// another: a connection given back goes to a waiting caller, so the pool keeps the connections it
// opened instead of closing them above the idle limit and dialling again, and each hand-over and
// hold is counted.
TEST_F(SqlAsync, SteadyLoadKeepsItsConnections) {
  db_->SetMaxIdleConns(2);
  db_->SetMaxOpenConns(16);
  const int64_t before = db_->GetStats().opened;
  const uint64_t heldBefore = db_->GetStats().hold_count;
  constexpr int kThreads = 4, kCallers = 16, kRounds = 40;
  std::atomic<int> wrong{0}, left{kThreads * kCallers};
  std::promise<void> finished;
  {
    std::vector<std::unique_ptr<IOThread>> threads;
    for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<IOThread>());
    for (int t = 0; t < kThreads; ++t) {
      for (int c = 0; c < kCallers; ++c) {
        asio::co_spawn(threads[size_t(t)]->ctx, Caller(*db_, t * 1000 + c, kRounds, wrong), [&](std::exception_ptr) {
          if (--left == 0) finished.set_value();
        });
      }
    }
    finished.get_future().wait();
  }
  EXPECT_EQ(wrong, 0);
  Stats st = db_->GetStats();
  EXPECT_LE(st.opened - before, 16) << "no connection was closed and dialled again under the load";
  EXPECT_LE(st.idle, 2);
  EXPECT_EQ(st.waiting, 0);
  EXPECT_EQ(st.hold_count - heldBefore, uint64_t(kThreads * kCallers * kRounds));
  EXPECT_GT(st.hold_sum, 0);
}

// A server that takes no more connections: after a refused dial, callers wait for the
// connections already open instead of dialling again and again; with none open they fail as
// the last dial did, without a dial each, until the back-off lets one through.
TEST_F(SqlAsync, RefusedDialsBackOff) {
  Relay relay(server_->host, server_->port);
  ASSERT_NE(relay.Port(), 0);
  std::string dsn = scratch_->DSN("charset=utf8mb4&parseTime=true&loc=Local");
  const std::string addr = ":" + std::to_string(server_->port) + ")";
  dsn.replace(dsn.find(addr), addr.size(), ":" + std::to_string(relay.Port()) + ")");
  auto opened = DB::Open(dsn);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<DB> db = std::move(*opened);
  db->SetMaxIdleConns(0);
  auto a = db->Begin();
  auto b = db->Begin();
  ASSERT_TRUE(a && b);
  relay.Refuse(true);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto refused = RunAsync(*db, "SELECT 1");
  ASSERT_FALSE(refused);
  IOThread io;
  std::vector<std::future<errors::Result<Rows>>> answers;
  for (int i = 0; i < 99; ++i) answers.push_back(Start(io.ctx, *db, "SELECT ?", {int64_t(i)}));
  while (db->GetStats().waiting < 99) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*a)->Commit());
  ASSERT_TRUE((*b)->Commit());
  int ok = 0;
  for (auto& f : answers) ok += f.get().has_value() ? 1 : 0;
  EXPECT_EQ(ok, 99) << "each waiting caller was handed one of the two open connections in turn";
  EXPECT_LE(relay.Refused(), 4) << "one refused dial made the others wait";

  // None open now (no idle one is kept): callers one after another fail with the refused
  // dial's error, and only a few of them dial.
  EXPECT_EQ(db->GetStats().open, 0);
  const int before = relay.Refused();
  for (int i = 0; i < 100; ++i) {
    auto r = RunAsync(*db, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), refused.error().Message());
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_LE(relay.Refused() - before, 10) << "a dial at most every back-off, not one per caller";
  EXPECT_EQ(db->GetStats().dial_failures, int64_t(relay.Refused()));

  relay.Refuse(false);
  errors::Result<Rows> back = std::unexpected(errors::Error(""));
  for (int i = 0; i < 200 && !back; ++i) {
    back = RunAsync(*db, "SELECT 1");
    if (!back) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(back) << "the server is dialled again once the back-off is over";
}

}  // namespace
}  // namespace orvex::sql
