// Outside text that reaches SQL or the statement log: it stays data in statements and can't
// start a line of its own in the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/sql/sql.hpp"
#include "pkg/sql/sqltest.hpp"

namespace orvex::sql {
namespace {

std::string StripColours(const std::string& s) { return std::regex_replace(s, std::regex("\033\\[[0-9;]*m"), ""); }

// A forged entry is a line that starts with the log's own "[date time]" stamp.
bool HasForgedLine(const std::string& log) {
  return std::regex_search(log, std::regex(R"((^|[\r\n])\[2000-01-01 00:00:00\])"));
}

const std::string kForge = "x\r\n[2000-01-01 00:00:00] forged";

TEST(ExplainSQLSecurity, ValuesCannotBreakLinesOrShiftPlaceholders) {
  struct Case {
    std::string query;
    Args args;
    std::string want;
  } cases[] = {
      {"a = ?", {kForge}, "a = '<binary>'"},
      {"a = ?", {"a\nb"}, "a = '<binary>'"},
      {"a = ?", {"a\rb"}, "a = '<binary>'"},
      {"a = ?", {"tab\tstays"}, "a = 'tab\tstays'"},
      // A value that looks like a placeholder or closes the quote is rendered, not re-read.
      {"a = ? AND b = ?", {"?'", int64_t(1)}, "a = '?''' AND b = 1"},
      {"a = ?", {"' OR '1'='1"}, "a = ''' OR ''1''=''1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExplainSQL(c.query, c.args), c.want) << c.query;
}

class SqlSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = sqltest::FromEnv();
    if (!server_) GTEST_SKIP() << "ORVEX_TEST_DB_* not set";
    scratch_ = std::make_unique<sqltest::ScratchDB>(*server_, "sqlsec");
    auto db = DB::Open(scratch_->DSN());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }
  std::optional<sqltest::Server> server_;
  std::unique_ptr<sqltest::ScratchDB> scratch_;
  std::unique_ptr<DB> db_;
};

TEST_F(SqlSecurity, BoundTextStaysData) {
  const std::string now = "2025-01-01 00:00:00";
  for (const char* name : {"alice", "x'); DROP TABLE `user`; --", "\\' OR 1=1 -- "}) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO `user` (`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?)",
                  {name, "h", 1, now, now}));
  }
  auto rows = db_->Query("SELECT `name` FROM `user` WHERE (name = ?)", {"' OR '1'='1"});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->rows.empty());
  rows = db_->Query("SELECT `name` FROM `user` WHERE (name = ?)", {"x'); DROP TABLE `user`; --"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(scratch_->Raw("SELECT count(*) FROM `user`")[0][0], "3");
}

// The server quotes the offending value in its error text ("Duplicate entry '…'"): written to
// the log as it is, a value with CR LF would forge entries even outside debug mode.
TEST_F(SqlSecurity, ErrorTextsInTheLogCannotForgeEntries) {
  const std::string now = "2025-01-01 00:00:00";
  const std::string insert =
      "INSERT INTO `user` (`name`,`password`,`status`,`created_at`,`updated_at`) VALUES (?,?,?,?,?)";
  ASSERT_TRUE(db_->Exec(insert, {kForge, "h", 1, now, now}));
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    db_->SetDebug(debug);
    ::testing::internal::CaptureStdout();
    auto dup = db_->Exec(insert, {kForge, "h", 1, now, now});
    std::string out = StripColours(::testing::internal::GetCapturedStdout());
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().Message().find("Duplicate entry"), std::string::npos) << dup.error().Message();
    EXPECT_NE(out.find("Duplicate entry 'x%0D%0A[2000-01-01 00:00:00] forged'"), std::string::npos) << out;
    EXPECT_FALSE(HasForgedLine(out)) << out;
  }
}

// A database server that asks for a client file in answer to the first statement
// (LOAD DATA LOCAL INFILE's request): a rogue or impersonated server could read any file the
// process can, the configuration with its secrets included. Records what the client sent.
class FileGrabbingServer {
 public:
  FileGrabbingServer(std::string file) : file_(std::move(file)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FileGrabbingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  // Bytes that came back after the file request.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  static void Put(int fd, uint8_t seq, const std::string& payload) {
    std::string p;
    p += char(payload.size() & 0xff);
    p += char((payload.size() >> 8) & 0xff);
    p += char((payload.size() >> 16) & 0xff);
    p += char(seq);
    p += payload;
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
  }
  // One packet's payload, or nullopt on EOF / 5 s of silence.
  static std::optional<std::string> Get(int fd) {
    auto read = [fd](size_t n) -> std::optional<std::string> {
      std::string out;
      while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return std::nullopt;
        out.append(buf, size_t(got));
      }
      return out;
    };
    auto head = read(4);
    if (!head) return std::nullopt;
    size_t len = uint8_t((*head)[0]) | (uint8_t((*head)[1]) << 8) | (uint8_t((*head)[2]) << 16);
    return len == 0 ? std::string() : read(len);
  }
  void Run() {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // Protocol 10 greeting: protocol 4.1, secure connection, plugin auth, local files.
    std::string g;
    g += '\x0a';
    g += std::string("8.0.0-fake") + '\0';
    g += std::string("\x01\x00\x00\x00", 4);
    g += "abcdefgh";
    g += '\0';
    const uint32_t caps =
        0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0080 | 0x0200 | 0x2000 | 0x8000 | (1u << 17) | (1u << 19);
    g += char(caps & 0xff);
    g += char((caps >> 8) & 0xff);
    g += '\x21';
    g += std::string("\x02\x00", 2);
    g += char((caps >> 16) & 0xff);
    g += char((caps >> 24) & 0xff);
    g += char(21);
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';
    g += std::string("mysql_native_password") + '\0';
    Put(fd, 0, g);
    if (Get(fd)) {
      Put(fd, 2, std::string("\x00\x00\x00\x02\x00\x00\x00", 7));  // OK: logged in
      if (Get(fd)) {                                               // the first statement
        Put(fd, 1, "\xfb" + file_);
        // The client answers with the file's packets (if it sends it) and an empty one.
        while (auto pkt = Get(fd)) {
          if (pkt->empty()) break;
          received_ += *pkt;
        }
        const std::string refused = "\xff\x15\x04#28000refused";  // ERR 1045
        Put(fd, 3, refused);
      }
    }
    ::close(fd);
  }

  std::string file_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(SqlSecurityFake, ServerCannotReadClientFiles) {
  char path[] = "/tmp/orvex-sqlsec-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string secret = "jwt-secret-that-must-stay-here";
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), ssize_t(secret.size()));
  ::close(fd);

  FileGrabbingServer server(path);
  auto db = DB::Open("u:p@tcp(127.0.0.1:" + std::to_string(server.Port()) + ")/d?charset=utf8mb4");
  std::string got = server.Received();
  ::unlink(path);
  EXPECT_FALSE(db);
  EXPECT_EQ(got.find(secret), std::string::npos) << "the client sent the file to the server";
}

}  // namespace
}  // namespace orvex::sql
