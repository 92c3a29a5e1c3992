/*
 * Checks the DSN parser, the rendering of placeholders and the conversion of values on their own,
 * and the connection pool, its statement cache and its logs against a real server. The tests that
 * need a server share a fixture, which makes a scratch database for each test and skips it when no
 * server is configured. Such a test opens a pool, sets its limits, runs statements and then looks
 * at GetStats, the session's own counters or the captured output. A raw connection beside the pool
 * reads back what was stored and kills sessions without the pool knowing.
 */
#include "pkg/sql/sql.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/applog/applog.hpp"
#include "pkg/sql/sqltest.hpp"
#include "test/support/net.hpp"

namespace orvex::sql {
namespace {

using namespace std::chrono_literals;

// Removes ANSI colour sequences such as ESC[0m, so that the log tests can match plain text.
std::string StripColours(const std::string& s) { return std::regex_replace(s, std::regex("\033\\[[0-9;]*m"), ""); }

TEST(ParseDSN, AcceptsTheConfiguredForm) {
  // The %2F in loc is decoded to a slash before the zone is looked up, and the charsets keep their
  // order, which is the order in which a connection tries them.
  auto d = ParseDSN("app:p@ss:w@rd@tcp(db.local:3307)/orvex?charset=utf8mb4,utf8&parseTime=true&loc=Asia%2FShanghai");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->user, "app");
  EXPECT_EQ(d->password, "p@ss:w@rd") << "user ends at the first colon, password at the last @";
  EXPECT_EQ(d->Addr(), "db.local:3307");
  EXPECT_EQ(d->dbname, "orvex");
  EXPECT_EQ(d->charsets, (std::vector<std::string>{"utf8mb4", "utf8"}));
  EXPECT_TRUE(d->parseTime);
  EXPECT_EQ(d->locName, "Asia/Shanghai");
  // A zone's offset depends on the instant, so it is asked for at a fixed one, 2025-03-01 06:05:09
  // UTC.
  auto t = timefmt::SysNanos(std::chrono::seconds(1740809109));
  EXPECT_EQ(d->loc.OffsetAt(t), 8h);

  // The plus sign must survive the unescaping: turned into a space, as form decoding does, it
  // would spoil the zone name. Zones of the Etc/GMT+8 kind count westwards, hence minus eight
  // hours. Lower-case hex digits are accepted as well.
  auto plus = ParseDSN("u@tcp(h:1)/d?loc=Etc%2fGMT+8");
  ASSERT_TRUE(plus) << plus.error().Message();
  EXPECT_EQ(plus->loc.OffsetAt(t), -8h);
}

TEST(ParseDSN, DefaultsAndEmptyParts) {
  struct Case {
    const char* dsn;
    std::string user, password, addr, dbname;
    bool parseTime;
  };
  for (const Case& c : {
           Case{"u@tcp(h:1)/d", "u", "", "h:1", "d", false},
           Case{"u:@tcp(:3306)/?parseTime=false&loc=", "u", "", "127.0.0.1:3306", "", false},
           Case{"/d", "", "", "127.0.0.1:3306", "d", false},
           Case{"u:p@tcp(h)/d?parseTime=1&unknown=x&novalue", "u", "p", "h:3306", "d", true},
           Case{"u:a/b@tcp(h:1)/d", "u", "a/b", "h:1", "d", false},
           // Every character but "/" may be in a password, and every one but ":" in a user
           // name: the options begin at the "?" after the last "/".
           Case{"u:p?w@tcp(h:1)/d?parseTime=true", "u", "p?w", "h:1", "d", true},
           Case{"u?x:?&a=b#%@(x)?@tcp(h:1)/d", "u?x", "?&a=b#%@(x)?", "h:1", "d", false},
           Case{"?:?@tcp(h:1)/d?", "?", "?", "h:1", "d", false},
           Case{"u:a)?b@/d", "u", "a)?b", "127.0.0.1:3306", "d", false},
       }) {
    auto d = ParseDSN(c.dsn);
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().Message();
    EXPECT_EQ(d->user, c.user) << c.dsn;
    EXPECT_EQ(d->password, c.password) << c.dsn;
    EXPECT_EQ(d->Addr(), c.addr) << c.dsn;
    EXPECT_EQ(d->dbname, c.dbname) << c.dsn;
    EXPECT_EQ(d->parseTime, c.parseTime) << c.dsn;
  }
}

// The messages are compared whole, so rewording one in the parser means changing it here too.
TEST(ParseDSN, RefusesMalformedNames) {
  struct Case {
    const char* dsn;
    const char* error;
  };
  for (const Case& c : {
           // A raw slash in an option value becomes the last slash of the name and moves the point
           // where the database name starts. The first four rows expect a hint about escaping for
           // that reason; the escaped Mars%2FOlympus gets as far as the zone lookup.
           Case{"u:p@tcp(h:1)/d?loc=Asia/Shanghai", "invalid DSN: did you forget to escape a param value?"},
           Case{"u:p@tcp(h:1)/d?charset=utf8/x", "invalid DSN: did you forget to escape a param value?"},
           Case{"u:p?@tcp(h:1)/d?loc=Asia/Shanghai", "invalid DSN: did you forget to escape a param value?"},
           Case{"/d?loc=a/b", "invalid DSN: did you forget to escape a param value?"},
           Case{"u:p@tcp(h:1)", "invalid DSN: missing the slash separating the database name"},
           Case{"u:p@tcp(h:1/d", "invalid DSN: network address not terminated (missing closing brace)"},
           Case{"u:p@tcp(h:x)/d", "invalid DSN: invalid port in address h:x"},
           Case{"u:p@tcp(h:1)/d?loc=Mars%2FOlympus", "unknown time zone Mars/Olympus"},
           Case{"u:p@tcp(h:1)/d?loc=%2", "invalid DSN: invalid URL escape \"%2\""},
           Case{"u:p@tcp(h:1)/d?parseTime=yes", "invalid DSN: invalid bool value: yes"},
           Case{"u:p@tcp(h:1)/d?charset=utf8;DROP", "invalid DSN: invalid charset name \"utf8;DROP\""},
       }) {
    auto d = ParseDSN(c.dsn);
    ASSERT_FALSE(d) << c.dsn;
    EXPECT_EQ(d.error().Message(), c.error) << c.dsn;
  }
}

TEST(ExplainSQL, FillsPlaceholdersWithRenderedValues) {
  // One nanosecond short of 06:05:10, yet it must print as 06:05:09: the fraction is cut off, not
  // rounded.
  auto t = timefmt::Time::In(timefmt::SysNanos(std::chrono::nanoseconds(1740809109999999999LL)), timefmt::Zone::UTC());
  // Ten arguments meet ten bare question marks. The ones inside backticks or quotes are plain text
  // and use up no argument, so 1.5 lands in the last place. The secret and the unprintable bytes
  // are replaced by fixed marks, so neither reaches a log.
  std::string got = ExplainSQL("INSERT INTO `a?` VALUES (?,?,?,?,?,?,?,?,?,'?',?)",
                               {"it's", int64_t(-3), uint64_t(18446744073709551615ULL), true, nullptr, t,
                                timefmt::Time{}, std::string("\x01\xff"), Arg::Secret("$2a$10$hash"), 1.5});
  EXPECT_EQ(got,
            "INSERT INTO `a?` VALUES ('it''s',-3,18446744073709551615,true,NULL,'2025-03-01 06:05:09',"
            "'0000-00-00 00:00:00','<binary>','***','?',1.5)");
}

// Googletest builds a new fixture object for each test, so tables and pools are not carried from
// one test to the next.
class SqlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = sqltest::FromEnv();
    // The skip also returns from SetUp, which leaves db_ null; the test body is then not run.
    if (!server_) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    db_ = std::make_unique<sqltest::ScratchDB>(*server_, "sql");
  }
  std::unique_ptr<DB> Open(const std::string& options = "charset=utf8mb4&parseTime=true&loc=Local") {
    auto db = DB::Open(db_->DSN(options));
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and the caller gets a null pointer.
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  // Kept for the test that builds names with a wrong password or database out of the server's
  // parts.
  std::optional<sqltest::Server> server_;
  std::unique_ptr<sqltest::ScratchDB> db_;
};

// Open connects at once, so bad credentials, a missing database and a refused connection show up
// here and not at the first statement. Only the start of each message is compared, because the
// rest depends on the client's host or the system's error text.
TEST_F(SqlServer, OpenReportsDriverErrors) {
  const auto& s = *server_;
  std::string base = "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/";
  auto wrongPassword = DB::Open(s.user + ":wrong" + base + db_->Name());
  ASSERT_FALSE(wrongPassword);
  EXPECT_TRUE(wrongPassword.error().Message().starts_with("Error 1045 (28000): Access denied for user '" + s.user))
      << wrongPassword.error().Message();

  auto unknownDB = DB::Open(s.user + ":" + s.password + base + "orvex_t_missing_db");
  ASSERT_FALSE(unknownDB);
  EXPECT_TRUE(unknownDB.error().Message().starts_with("Error 1049 (42000): Unknown database 'orvex_t_missing_db'"))
      << unknownDB.error().Message();

  // Nothing should be listening on a port just found free, so the dial is refused.
  int port = orvex::testing::FreePort();
  auto stopped = DB::Open(s.user + ":" + s.password + "@tcp(127.0.0.1:" + std::to_string(port) + ")/x");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Message().starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << stopped.error().Message();
}

// The list is tried from the left: nosuchset is refused, latin1 is accepted, and utf8mb4 is not
// reached. The server is asked for the result, so the test sees what the session really uses.
TEST_F(SqlServer, CharsetFallsBackToTheNextAcceptedEntry) {
  auto db = Open("charset=nosuchset,latin1,utf8mb4&parseTime=true");
  ASSERT_TRUE(db);
  auto rows = db->Query("SELECT @@character_set_client");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(std::get<std::string>(rows->rows.at(0).at(0)), "latin1");

  // When no entry is accepted, the error is the one for the last entry tried.
  auto none = DB::Open(db_->DSN("charset=nosuchset,othernoset"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Error 1115 (42000): Unknown character set: 'othernoset'");
}

TEST_F(SqlServer, ReadsTypedValuesAndTimesInTheConfiguredZone) {
  auto db = Open("charset=utf8mb4&parseTime=true&loc=Asia%2FShanghai");
  ASSERT_TRUE(db);
  // 2025-03-01 06:05:09.4 UTC is 14:05:09.4 in Shanghai; the column keeps whole seconds.
  auto t = timefmt::Time::In(timefmt::SysNanos(std::chrono::milliseconds(1740809109400)), timefmt::Zone::UTC());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (i INT, u INT UNSIGNED, s VARCHAR(300), d DATETIME, n INT)"));
  std::string longText(300, 'x');
  // 4294967295 is the largest INT UNSIGNED. It would not fit a signed 32-bit integer, so a sign
  // mix-up in binding or reading would show.
  auto ins = db->Exec("INSERT INTO t VALUES (?,?,?,?,?)", {-5, 4294967295u, longText, t, nullptr});
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->affected, 1u);
  // Read through the raw connection as text, so an error made both when writing and when reading
  // in the pool cannot cancel itself out.
  EXPECT_EQ(db_->Raw("SELECT d FROM t").at(0).at(0), "2025-03-01 14:05:09");

  // Without the 0.4 seconds, since the comparison has to equal the stored whole second.
  auto whole = timefmt::Time::In(timefmt::SysNanos(std::chrono::seconds(1740809109)), timefmt::Zone::UTC());
  auto rows = db->Query("SELECT i, u, s, d, n FROM t WHERE d = ?", {whole});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u) << "a bound time must compare in the configured zone";
  const auto& r = rows->rows[0];
  EXPECT_EQ(std::get<int64_t>(r[0]), -5);
  // The column's signedness picks the variant member: INT comes back as int64_t, INT UNSIGNED as
  // uint64_t.
  EXPECT_EQ(std::get<uint64_t>(r[1]), 4294967295u);
  EXPECT_EQ(std::get<std::string>(r[2]), longText);
  EXPECT_EQ(timefmt::RFC3339(std::get<timefmt::Time>(r[3])), "2025-03-01T14:05:09+08:00");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[4]));

  // The same column through a pool with parseTime off is a string in the server's form, and Scan
  // refuses to turn it into a time.
  auto asText = Open("charset=utf8mb4&parseTime=false");
  auto textRows = asText->Query("SELECT d FROM t");
  ASSERT_TRUE(textRows);
  EXPECT_EQ(std::get<std::string>(textRows->rows.at(0).at(0)), "2025-03-01 14:05:09");
  timefmt::Time out;
  EXPECT_FALSE(Scan(textRows->rows[0][0], out));
}

TEST_F(SqlServer, RepeatedStatementIsPreparedOnce) {
  auto db = Open();
  // Prepared statements and session counters belong to one connection. With a second one open, the
  // SHOW could report on a session that did not run the SELECTs.
  db->SetMaxOpenConns(1);
  // The value is bound, so the text stays the same in the three rounds and one prepared statement
  // serves them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Query("SELECT ? + 1", {i}));
  // The SHOW is prepared too and counts itself on its first run. The second call finds it in the
  // cache, so the number stays at 2.
  auto status = [&] {
    auto rows = db->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(rows) << rows.error().Message();
    return std::get<std::string>(rows->rows.at(0).at(1));
  };
  EXPECT_EQ(status(), "2") << "one prepare for the SELECT, one for the SHOW";
  EXPECT_EQ(status(), "2");
}

TEST_F(SqlServer, StatementCacheKeepsTheMostRecentlyUsedAndClosesTheRest) {
  auto db = Open();
  db->SetMaxOpenConns(1);
  // The name is part of the text, so each counter asked for takes a cache entry of its own.
  auto status = [&](const std::string& name) {
    auto rows = db->Query("SHOW SESSION STATUS LIKE '" + name + "'");
    EXPECT_TRUE(rows) << rows.error().Message();
    return std::stoll(std::get<std::string>(rows->rows.at(0).at(1)));
  };
  // The number is written into the text to make each call a different statement; only the second
  // operand is bound.
  auto select = [&](int i) { ASSERT_TRUE(db->Query("SELECT " + std::to_string(i) + " + ?", {1})); };
  // 64 statements fill the cache: the two SHOWs and 62 SELECTs.
  for (int i = 1; i <= 62; ++i) select(i);
  // These first two calls put the SHOWs in the cache. Without them their own prepares would
  // disturb the differences measured below.
  status("Com_stmt_prepare");
  status("Com_stmt_close");
  // From the oldest on, the cache now holds SELECT 1 to SELECT 62 and then the two SHOWs. Both
  // baselines are read through cached statements, so reading them changes nothing but the order.
  const auto prepared = status("Com_stmt_prepare");
  const auto closed = status("Com_stmt_close");
  select(1);   // cached: now the most recently used
  select(63);  // pushes out the least recently used, SELECT 2, which is closed on the server
  select(1);
  EXPECT_EQ(status("Com_stmt_prepare"), prepared + 1);
  EXPECT_EQ(status("Com_stmt_close"), closed + 1);
  select(2);  // prepared again, pushing out SELECT 3
  EXPECT_EQ(status("Com_stmt_prepare"), prepared + 2);
  EXPECT_EQ(status("Com_stmt_close"), closed + 2);
}

// Each value is scanned into four kinds of target. NULL gives the zero of each kind, and a number
// out of the target's range is refused rather than wrapped.
TEST(Scan, ConvertsOrRefusesEachKindOfValue) {
  const auto time = timefmt::Time::In(timefmt::SysNanos(std::chrono::seconds(1740809109)), timefmt::Zone::UTC());
  struct Case {
    Value v;
    std::string signedOut, unsignedOut, textOut;  // "!message" for a refusal
    bool timeOk;
  };
  const std::string notInt = "!cannot read this value as an integer";
  const std::string badText = "!cannot read text as an integer";
  // 9223372036854775807 is the largest int64_t and still passes as signed, while
  // 18446744073709551615 does not. A negative number and a negative text are both refused as
  // unsigned, but with different messages.
  const Case cases[] = {
      {nullptr, "0", "0", "", true},
      {int64_t(-7), "-7", "!value -7 is negative", "-7", false},
      {uint64_t(18446744073709551615u), "!value 18446744073709551615 overflows a signed integer",
       "18446744073709551615", "18446744073709551615", false},
      {uint64_t(9223372036854775807u), "9223372036854775807", "9223372036854775807", "9223372036854775807", false},
      {std::string("42"), "42", "42", "42", false},
      {std::string("-1"), "-1", badText, "-1", false},
      {std::string("4x"), badText, badText, "4x", false},
      {std::string(""), badText, badText, "", false},
      {1.5, notInt, notInt, "1.5", false},
      {time, notInt, notInt, "2025-03-01T06:05:09Z", true},
  };
  // Takes the output by reference, so it reads the variable after Scan has written it, in whatever
  // order the two arguments are evaluated.
  auto show = [](const errors::Status& st, const auto& out) {
    if (!st) return "!" + st.error().Message();
    // Decided at compile time, because std::to_string has no overload for strings and the other
    // branch would not compile.
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
      return out;
    } else {
      return std::to_string(out);
    }
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const Case& c = cases[n];
    // The targets start with values that no row expects, so a Scan that reports success without
    // writing would be noticed. The time starts non-zero for the NULL row.
    int64_t i = 99;
    uint64_t u = 99;
    std::string text = "stale";
    timefmt::Time t = time;
    EXPECT_EQ(show(Scan(c.v, i), i), c.signedOut);
    EXPECT_EQ(show(Scan(c.v, u), u), c.unsignedOut);
    EXPECT_EQ(show(Scan(c.v, text), text), c.textOut);
    auto timeSt = Scan(c.v, t);
    EXPECT_EQ(bool(timeSt), c.timeOk);
    if (std::holds_alternative<std::nullptr_t>(c.v)) {
      EXPECT_TRUE(t.IsZero()) << "NULL reads as the zero time";
    }
  }
  // Text gets a message of its own, since a DATETIME arrives as text when parseTime is off.
  timefmt::Time t;
  EXPECT_EQ(Scan(Value(std::string("2025-03-01 14:05:09")), t).error().Message(),
            "unsupported conversion from text to a time value (is parseTime enabled?)");
  EXPECT_EQ(Scan(Value(int64_t(1)), t).error().Message(), "unsupported conversion to a time value");
}

TEST_F(SqlServer, MaxOpenBlocksUntilAConnectionIsGivenBack) {
  auto db = Open();
  db->SetMaxIdleConns(10);
  db->SetMaxOpenConns(2);
  // The first transaction reuses the connection that Open made and the second opens another, which
  // gives the total of two opened below.
  auto a = db->Begin();
  auto b = db->Begin();
  ASSERT_TRUE(a && b);

  std::atomic<bool> done{false};
  std::thread third([&] {
    EXPECT_TRUE(db->Query("SELECT 1"));
    done = true;
  });
  while (db->GetStats().waiting == 0) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(db->GetStats().open, 2);
  // Ending the transaction gives its connection back, and the waiting query takes it over. The
  // join comes before the Rollback to show that one free connection is enough.
  ASSERT_TRUE((*a)->Commit());
  third.join();
  EXPECT_TRUE(done);
  ASSERT_TRUE((*b)->Rollback());
  Stats st = db->GetStats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2) << "the idle limit was lowered to the open limit, so both stay";
  EXPECT_EQ(st.opened, 2);
  EXPECT_EQ(st.max_open, 2);
  EXPECT_EQ(st.waits, 1);
  EXPECT_GT(st.wait_time.count(), 0);
}

// Eight threads run 40 steps each over at most three connections, taking turns between single
// statements and transactions.
TEST_F(SqlServer, ConcurrentCallersStayWithinTheOpenLimit) {
  auto db = Open();
  db->SetMaxIdleConns(1);
  db->SetMaxOpenConns(3);
  std::atomic<int> failures{0}, mostOpen{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        bool ok = false;
        if (i % 2 == 0) {
          // The number differs for every worker and step, as i stays below 100: worker 2 at step 4
          // sends 204. A reply handed to the wrong caller would not match.
          auto r = db->Query("SELECT ?", {w * 100 + i});
          ok = r && std::get<int64_t>(r->rows.at(0).at(0)) == w * 100 + i;
        } else if (auto tx = db->Begin()) {
          ok = (*tx)->Query("SELECT 1") && (*tx)->Commit();
        }
        if (!ok) ++failures;
        int open = db->GetStats().open;
        // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop
        // ends once this thread's number is stored or another thread has stored one at least as
        // high.
        for (int seen = mostOpen; open > seen && !mostOpen.compare_exchange_weak(seen, open);) {
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(mostOpen, 3);
  EXPECT_LE(db->GetStats().idle, 1);
}

// With nothing kept idle, each statement opens a connection and closes it again.
TEST_F(SqlServer, NoIdleLimitClosesEachConnectionAfterUse) {
  auto db = Open();
  db->SetMaxIdleConns(0);
  EXPECT_EQ(db->GetStats().idle, 0) << "lowering the idle limit closes the ping's connection";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Query("SELECT 1"));
  Stats st = db->GetStats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.opened, 4) << "ping plus one connection per statement";
  // The server ends a closed connection's thread after the client's quit: wait for it.
  int left = db_->Connections();
  // Sleeps for two seconds at most in total, so a connection that is never closed fails the test
  // instead of hanging it.
  for (int i = 0; i < 200 && left > 0; ++i, left = db_->Connections()) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0);
}

TEST_F(SqlServer, ExpiredConnectionIsNotReused) {
  auto db = Open();
  // The 400 ms sleep outlasts this limit. The first query comes well before it and still uses the
  // connection that Open made, so opened stays at 1.
  db->SetConnMaxLifetime(300ms);
  ASSERT_TRUE(db->Query("SELECT 1"));
  EXPECT_EQ(db->GetStats().opened, 1);
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(db->Query("SELECT 1"));
  EXPECT_EQ(db->GetStats().opened, 2);
  // The clean-up closes the idle one once it expires, without any statement.
  for (int i = 0; i < 300 && db->GetStats().open > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(db->GetStats().open, 0);
}

// Close does not wait for the open transaction: it turns new work away and leaves the busy
// connection to its holder.
TEST_F(SqlServer, ClosedPoolRefusesWork) {
  auto db = Open();
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(db->GetStats().idle, 0);
  ASSERT_TRUE((*tx)->Commit()) << "a busy connection finishes its work";
  EXPECT_EQ(db->GetStats().open, 0) << "and closes when given back";
  auto r = db->Query("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kClosedText);
  EXPECT_EQ(db->Ping().error().Message(), kClosedText);
}

TEST_F(SqlServer, DeadIdleConnectionIsReplacedWithAWarning) {
  auto db = Open();
  // With a single connection, the one killed is surely the one the next query would take.
  db->SetMaxOpenConns(1);
  auto id = db->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  db_->Raw("KILL " + std::to_string(std::get<uint64_t>(id->rows.at(0).at(0))));

  ::testing::internal::CaptureStderr();
  auto again = db->Query("SELECT CONNECTION_ID()");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().Message();
  // A different id proves that the query ran on a new session; the caller sees no error, only the
  // log line on standard error.
  EXPECT_NE(std::get<uint64_t>(again->rows.at(0).at(0)), std::get<uint64_t>(id->rows.at(0).at(0)));
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[mysql\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$)"))) << err;

  // Inside a transaction nothing is retried: the failure is returned and the connection dropped.
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  auto inTx = (*tx)->Query("SELECT CONNECTION_ID()");
  db_->Raw("KILL " + std::to_string(std::get<uint64_t>(inTx->rows.at(0).at(0))));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE((*tx)->Query("SELECT 1"));
  EXPECT_FALSE((*tx)->Commit());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  // The limit is still one, so this query can run only if the broken transaction has freed its
  // place.
  EXPECT_TRUE(db->Query("SELECT 1"));
}

TEST_F(SqlServer, ConnectionLeftWithAnUnreadResultIsNeverReused) {
  auto db = Open();
  // With one connection allowed, the next statement would meet the leftover result if the pool
  // kept that connection. It would also wait for ever if dropping it did not free its place.
  db->SetMaxOpenConns(1);
  // A procedure answers with more than one result; the pool reads the first only.
  ASSERT_TRUE(db->Exec("CREATE PROCEDURE two() BEGIN SELECT 1; SELECT 2; END"));
  // Taken after the setup, so that only connections opened from here on count.
  int64_t opened = db->GetStats().opened;
  ::testing::internal::CaptureStderr();
  auto call = db->Query("CALL two()");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(call) << call.error().Message();
  EXPECT_EQ(std::get<int64_t>(call->rows.at(0).at(0)), 1);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[mysql\] .+ discarded\n$)"))) << err;

  auto next = db->Query("SELECT 3");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(db->GetStats().opened, opened + 1) << "the next statement gets a new connection";
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The same call inside a transaction. What Rollback answers on such a connection does not matter
  // here, only that the pool can still serve the next query.
  EXPECT_TRUE((*tx)->Query("CALL two()"));
  (void)(*tx)->Rollback();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(db->Query("SELECT 5")) << "a transaction's connection out of sync is not given back for reuse";

  // A statement that fails in the ordinary way leaves the connection in sync and in the pool.
  opened = db->GetStats().opened;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(db->Query("SELECT * FROM no_such_table"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(db->Query("SELECT 6"));
  EXPECT_EQ(db->GetStats().opened, opened);
}

TEST_F(SqlServer, EveryLogEntryEndsWithALineFeed) {
  auto db = Open();
  ASSERT_TRUE(db->Exec("CREATE TABLE u (name VARCHAR(20) PRIMARY KEY)"));
  // Cuts the output before each CR LF: "\r\nA\n\r\nB\n" gives "\r\nA\n" and "\r\nB\n". The search
  // starts two characters on, past the entry's own opening pair.
  auto entries = [](const std::string& out) {
    std::vector<std::string> got;
    for (size_t at = 0; at < out.size();) {
      EXPECT_EQ(out.compare(at, 2, "\r\n"), 0) << "every entry begins with CR LF: " << out;
      size_t next = out.find("\r\n", at + 2);
      if (next == std::string::npos) next = out.size();
      got.push_back(out.substr(at, next - at));
      at = next;
    }
    return got;
  };
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    db->SetDebug(debug);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(db->Query("SELECT * FROM no_such_table"));
    // Each round inserts a new key, since a repeated one would fail. The key n exists from the
    // first round on, so the insert inside the transaction is a duplicate in both.
    EXPECT_TRUE(db->Exec("INSERT INTO u VALUES (?)", {debug ? "d" : "n"}));
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE((*tx)->Exec("INSERT INTO u VALUES (?)", {"n"}));
    // A COMMIT that fails: the transaction's connection was killed under it.
    auto id = (*tx)->Query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    db_->Raw("KILL " + std::to_string(std::get<uint64_t>(id->rows.at(0).at(0))));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE((*tx)->Exec("INSERT INTO u VALUES ('x')"));
    EXPECT_FALSE((*tx)->Commit());
    ::testing::internal::GetCapturedStderr();
    std::string out = StripColours(::testing::internal::GetCapturedStdout());
    auto got = entries(out);
    // Four failures are logged in both rounds: the missing table, the duplicate key, the insert on
    // the killed connection and the COMMIT. Debug adds the two that succeed, the first INSERT and
    // the SELECT of the connection id.
    EXPECT_EQ(got.size(), debug ? 6u : 4u) << out;
    for (const auto& e : got) EXPECT_TRUE(e.ends_with("\n")) << "entry without a line feed: " << e;
  }
}

TEST_F(SqlServer, DefaultLogWritesFailuresOnly) {
  auto db = Open();
  ::testing::internal::CaptureStdout();
  // An empty result is no failure. It must write nothing, or the output would not start with the
  // entry of the query below.
  ASSERT_TRUE(db->Query("SELECT 1 FROM DUAL WHERE 1 = 0"));
  // The log names the line of the calling statement, so the query has to stay directly under this
  // one; even a comment between them breaks the test.
  unsigned line = __LINE__ + 1;
  auto bad = db->Query("SELECT * FROM no_such_table WHERE x = ?", {1});
  std::string out = StripColours(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(bad);
  EXPECT_EQ(db->GetStats().statement_errors, 1u);
  std::string want_prefix = std::string("\r\n(") + __FILE__ + ":" + std::to_string(line) + ")\n[";
  ASSERT_TRUE(out.starts_with(want_prefix)) << out;
  // The prefix ends with the bracket that opens the time, and the pattern begins with it, so the
  // match starts one character back. It covers the rest of the output, which rules out a second
  // entry.
  EXPECT_TRUE(std::regex_match(out.substr(want_prefix.size() - 1),
                               std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Error 1146 \(42S02\): Table ')" +
                                          db_->Name() + R"(\.no_such_table' doesn't exist\n)")))
      << out;
}

TEST_F(SqlServer, DebugLogWritesEveryStatement) {
  auto db = Open();
  db->SetDebug(true);
  // Created before the capture starts, as its own entry would upset the count at the end.
  ASSERT_TRUE(db->Exec("CREATE TABLE u (name VARCHAR(20), password VARCHAR(80))"));
  ::testing::internal::CaptureStdout();
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO u (name, password) VALUES (?,?)", {"bob", Arg::Secret("$2a$10$secret")}));
  ASSERT_TRUE((*tx)->Commit());
  ASSERT_TRUE(db->Query("SELECT * FROM u WHERE name = ?", {"nobody"}));
  std::string out = StripColours(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // The head of an entry: CR LF, the caller's file and line, the time and the elapsed milliseconds
  // with two decimals. Counting its matches counts the entries.
  std::regex entry(R"(\r\n\(.*sql_test\.cpp:\d+\)\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[\d+\.\d\dms\] )");
  EXPECT_TRUE(std::regex_search(out, std::regex(std::string(R"(\[\d+\.\d\dms\] )") +
                                                R"(INSERT INTO u \(name, password\) VALUES \('bob','\*\*\*'\)\n)"
                                                R"(\[1 rows affected or returned \])")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(SELECT \* FROM u WHERE name = 'nobody'\n\[0 rows affected or returned \]\n$)")))
      << out;
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), entry), std::sregex_iterator()), 2)
      << "one entry per statement; transaction control is not logged" << out;
}

// With JSON logs each entry is one object: the statement log's on standard output, with the
// bound password still masked.
TEST_F(SqlServer, JSONFormEntriesAreOneObjectEach) {
  auto db = Open();
  db->SetDebug(true);
  ASSERT_TRUE(db->Exec("CREATE TABLE u (name VARCHAR(20), password VARCHAR(80))"));
  applog::Configure("json", "error");  // the statement log is not filtered by the level
  ::testing::internal::CaptureStdout();
  // As in the plain form, the caller's line is checked, so the INSERT must remain on the very next
  // line.
  unsigned line = __LINE__ + 1;
  ASSERT_TRUE(db->Exec("INSERT INTO u (name, password) VALUES (?,?)", {"bob", Arg::Secret("$2a$10$secret")}));
  EXPECT_FALSE(db->Query("SELECT * FROM no_such_table"));
  std::string out = ::testing::internal::GetCapturedStdout();
  applog::Configure("", "");
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  std::vector<boost::json::object> entries;
  std::istringstream in(out);
  // Each line is parsed by itself, so an entry spread over several lines, or stray text between
  // entries, would make the parser throw.
  for (std::string line; std::getline(in, line);) entries.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(entries.size(), 2u) << out;
  // A missing key yields a null here instead of an exception, so it shows up as a failed
  // comparison.
  EXPECT_EQ(entries[0]["logger"], "sql");
  EXPECT_EQ(entries[0]["level"], "debug");
  EXPECT_EQ(entries[0]["sql"], "INSERT INTO u (name, password) VALUES ('bob','***')");
  EXPECT_EQ(entries[0]["rows"], 1);
  EXPECT_TRUE(entries[0]["elapsed_ms"].is_number());
  EXPECT_TRUE(entries[0]["caller"].as_string().ends_with("sql_test.cpp:" + std::to_string(line)));
  EXPECT_EQ(entries[1]["level"], "error");
  EXPECT_TRUE(entries[1]["message"].as_string().starts_with("Error 1146 (42S02): ")) << out;
  EXPECT_EQ(entries[1]["sql"], "SELECT * FROM no_such_table");
}

}  // namespace
}  // namespace orvex::sql
