/*
 * Drives end-to-end tests: starts the server and its backing stores as real processes, speaks HTTP
 * to them over loopback and cleans up afterwards. Settings come from environment variables, and
 * the database and Redis are reached through their command-line clients, mostly by way of a shell.
 * A usual path is to create a database with the schema, build a config that names it, start the
 * server in its own temporary directory until its port accepts, send requests, and let the
 * destructors kill the process and delete what was made. The private database and Redis run
 * daemons of their own, which a test can stop, restart or freeze without touching shared services.
 */
#include "test/support/e2e.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test/support/net.hpp"

extern char** environ;

namespace orvex::testing {

namespace fs = std::filesystem;

// Unset and empty variables look the same to callers, so an empty string stands for "not
// configured" throughout.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Only checks that both ports are named; nothing is contacted here.
bool HaveServices() { return !Env("ORVEX_TEST_DB_PORT").empty() && !Env("ORVEX_TEST_REDIS_PORT").empty(); }

std::string ServerBinary() {
  std::string b = Env("ORVEX_BINARY");
  return b.empty() ? ORVEX_DEFAULT_BINARY : b;
}

std::string SourceDir() {
  std::string s = Env("ORVEX_SOURCE_DIR");
  return s.empty() ? ORVEX_DEFAULT_SOURCE_DIR : s;
}

// The sizes are compared first because strncasecmp alone would accept a longer header that merely
// begins with the name. The first match wins. An absent header and an empty one both give "", so
// use Has to tell them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

// Keeps the order of arrival, for headers that may legally repeat, such as Set-Cookie.
std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
  return out;
}

bool HttpResponse::Has(std::string_view name) const { return !Headers(name).empty(); }

// Returns a blocking loopback socket that the caller must close, or -1 when the connection is
// refused. The timeout limits each single receive, not the exchange as a whole, and zero seconds
// means waiting without limit.
int Connect(int port, int read_timeout_seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{read_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// For "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1 and the size is 5, so "hello" is taken
// from offset 3 and pos becomes 1+2+5+2 = 10, where the size 0 ends the loop. A stream cut off
// early yields the part that did arrive.
std::string DecodeChunked(const std::string& s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after ';'
    // is ignored. A size line with no digits at all throws.
    size_t n = std::stoul(s.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += s.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One connection for each request. If the connection fails, or no complete header block comes
// back, the response is returned as it was constructed; Record takes status 0 as "no answer".
HttpResponse HttpOnce(int port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpResponse r;
  int fd = Connect(port);
  if (fd < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    // A Host given by the caller suppresses the default one, so a test can choose what the server
    // sees.
    if (strcasecmp(k.c_str(), "host") == 0) has_host = true;
    req += k + ": " + v + "\r\n";
  }
  if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty POST or PUT still announces a length of 0, while an empty GET sends no length header.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close lets the receive loop below read to the end of the stream instead
  // of working out where the answer ends. A server that kept the connection open would hold the
  // loop until the receive timeout.
  req += "Connection: close\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a peer that has
    // closed into an error instead of a SIGPIPE. An error only ends the sending, because the
    // server may have answered before reading the whole body and that answer is still wanted.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the end of the stream, a negative value a timeout or reset; in both cases what has
    // arrived so far is parsed.
    if (n <= 0) break;
    raw.append(buf, size_t(n));
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, the shortest line that can
  // hold one.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline splits at '\n', which leaves the '\r' of the line end behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  std::string rest = raw.substr(end + 4);
  if (strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    r.body = DecodeChunked(rest);
  } else if (r.Has("Content-Length")) {
    // substr stops at the end of the data, so a truncated body comes out shorter than announced
    // instead of raising an error.
    r.body = rest.substr(0, std::stoul(r.Header("Content-Length")));
  } else {
    r.body = rest;
  }
  return r;
}

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

// With ORVEX_CONTRACT_LOG naming a directory, every exchange is appended to <dir>/<pid>.jsonl
// as one JSON line, for the check of the answers against the API document. Bodies past 256 KiB
// (the browser's scripts) are left out; of the request only the method, the target and whether
// it sent an Origin are kept.
void Record(const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const HttpResponse& r) {
  // Read once for each process, so changing the variable later has no effect.
  static const std::string dir = Env("ORVEX_CONTRACT_LOG");
  if (dir.empty() || r.status == 0) return;
  constexpr size_t kMaxBody = 256 * 1024;
  bool origin = false;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), "origin") == 0) origin = true;
  std::string line = "{\"method\":" + JsonText(method) + ",\"target\":" + JsonText(target) +
                     ",\"origin\":" + (origin ? "true" : "false") + ",\"status\":" + std::to_string(r.status) +
                     ",\"headers\":[";
  for (size_t i = 0; i < r.headers.size(); ++i)
    line += (i ? ",[" : "[") + JsonText(r.headers[i].first) + "," + JsonText(r.headers[i].second) + "]";
  // The size is written even when the body is left out, so a reader can tell an omitted body from
  // an empty one.
  line += "],\"body_size\":" + std::to_string(r.body.size());
  if (r.body.size() <= kMaxBody) line += ",\"body\":" + JsonText(r.body);
  line += "}\n";
  // Threads of one process share a log file and must take turns; other processes write to files
  // named by their own pid.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, while the
  // lock is still held.
  std::ofstream(dir + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app | std::ios::binary) << line;
}

}  // namespace

HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  HttpResponse r = HttpOnce(port, method, target, headers, body);
  Record(method, target, headers, r);
  return r;
}

// Runs cmd through the shell, so callers must Quote whatever is not plain text. Only standard
// output is returned; add 2>&1 to see errors. The status is the exit code, or -1 when the command
// could not be started or was ended by a signal.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A pattern search, not a JSON parser: the first match at any depth wins, and the key is used as
// regex text. In {"id":42} the key id gives 42; for "name":"ab" the match is the four characters
// "ab" with quotes, and dropping both ends leaves ab. Only strings and integers match, so a
// missing key, true, null or an object gives "".
std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":(\"[^\"]*\"|[-0-9]+)");
  if (!std::regex_search(json, m, re)) return "";
  std::string v = m[1];
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Splits log text into lines and removes the leading time stamp, so that tests can compare
// messages without knowing the time. Lines that carry no stamp are kept whole.
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

namespace {

// Inside single quotes the shell treats nothing as special except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// --no-defaults has to be the first option and keeps the user's option files out of the test. -N
// and -B give bare rows with tabs between columns. With an empty db the client connects without
// selecting one.
std::string MysqlCmd(const std::string& db) {
  return "mariadb --no-defaults -N -B -h" + Env("ORVEX_TEST_DB_HOST") + " -P" + Env("ORVEX_TEST_DB_PORT") + " -u" +
         Env("ORVEX_TEST_DB_USER") + " -p" + Quote(Env("ORVEX_TEST_DB_PASSWORD")) + (db.empty() ? "" : " " + db);
}

}  // namespace

// The pid keeps databases of test processes that CTest runs in parallel apart.
TestDatabase::TestDatabase(const std::string& suffix) : name_("orvex_t_" + suffix + "_" + std::to_string(::getpid())) {
  int st = 0;
  // Connects without a database because the wanted one does not exist yet. Dropping first clears
  // what an earlier process with the same pid may have left. The backticks are harmless to the
  // shell only because Quote puts them in single quotes.
  Shell(MysqlCmd("") + " -e " +
            Quote("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4") +
            " 2>&1",
        &st);
  if (st != 0) throw std::runtime_error("cannot create database " + name_);
  Shell(MysqlCmd(name_) + " < " + Quote(SourceDir() + "/db/schema.sql") + " 2>&1", &st);
  if (st != 0) throw std::runtime_error("cannot apply schema to " + name_);
}

TestDatabase::~TestDatabase() { Shell(MysqlCmd("") + " -e " + Quote("DROP DATABASE IF EXISTS `" + name_ + "`")); }

// Rows come back separated by tabs and without column names. Errors arrive in the same text, so a
// caller sees a failed statement as unexpected output.
std::string TestDatabase::Query(const std::string& sql) const {
  return Shell(MysqlCmd(name_) + " -e " + Quote(sql) + " 2>&1");
}

// Keeps one client process running on two pipes, so that successive Run calls share a single
// connection and with it transactions, locks and session variables. If setup fails the object
// still exists, and Run reports the failure.
SqlSession::SqlSession(const std::string& db) {
  // A client that failed and left must give EPIPE on the next write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int to_client[2], from_client[2];
  // Close-on-exec keeps these descriptors out of spawned processes. A client that inherited the
  // write end of its own input would never see that input end.
  if (::pipe2(to_client, O_CLOEXEC) != 0) return;
  if (::pipe2(from_client, O_CLOEXEC) != 0) {
    ::close(to_client[0]), ::close(to_client[1]);
    return;
  }
  // No shell is involved here, so the values are passed without Quote. --unbuffered makes the
  // client flush after each query; without it the marker Run waits for could sit in the client's
  // buffer.
  std::vector<std::string> args = {"mariadb",
                                   "--no-defaults",
                                   "--unbuffered",
                                   "-N",
                                   "-B",
                                   "-h" + Env("ORVEX_TEST_DB_HOST"),
                                   "-P" + Env("ORVEX_TEST_DB_PORT"),
                                   "-u" + Env("ORVEX_TEST_DB_USER"),
                                   "-p" + Env("ORVEX_TEST_DB_PASSWORD"),
                                   db};
  // The pointers refer into args, which must stay alive and unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry close-on-exec, so they survive into the client as its
  // standard streams.
  posix_spawn_file_actions_adddup2(&fa, to_client[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_client[1], 1);
  posix_spawn_file_actions_adddup2(&fa, from_client[1], 2);
  if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_client[0]);
  ::close(from_client[1]);
  // The client's ends of both pipes are closed in this process by now, so reading out_ reports the
  // end as soon as the client exits.
  in_ = to_client[1];
  out_ = from_client[0];
}

// The input must be closed before waiting: the client leaves only when its input ends, and waitpid
// here has no time limit.
SqlSession::~SqlSession() {
  if (in_ >= 0) ::close(in_);  // end of input: the client logs out
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Sends the statement followed by a SELECT of a marker, and succeeds once the marker comes back;
// rows are discarded. A statement that fails makes the batch client exit, so the marker never
// arrives, this call returns false and so do later ones. Pass sql without a final semicolon, as
// one is added.
bool SqlSession::Run(const std::string& sql) {
  if (pid_ <= 0) return false;
  static constexpr std::string_view kMark = "orvex-session-done";
  std::string text = sql + ";\nSELECT '" + std::string(kMark) + "';\n";
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The whole text so far is searched each time, because the marker may be split between two
  // reads.
  while (seen.find(std::string(kMark) + "\n") == std::string::npos) {
    // Computed afresh for each poll, so the 30 seconds cover the whole call and not each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, size_t(n));
  }
  return true;
}

// args is shell text and is not quoted here. Errors are returned along with the normal output.
std::string RedisCli(int db, const std::string& args) {
  return Shell("redis-cli -h 127.0.0.1 -p " + Env("ORVEX_TEST_REDIS_PORT") + " -n " + std::to_string(db) + " " + args +
               " 2>&1");
}

bool JsonLogs() { return Env("ORVEX_TEST_LOG_FORMAT") == "json"; }

// Made once per process on first use, which the language makes safe between threads. ConfigYaml
// writes the same value into the server's config. Eight 32-bit numbers give 64 hex digits, and the
// zero padding in the format keeps that length fixed.
const std::string& TestJWTSecret() {
  static const std::string secret = [] {
    std::random_device rd;
    std::string hex;
    for (int i = 0; i < 8; ++i) {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", rd());
      hex += buf;
    }
    return hex;
  }();
  return secret;
}

// ServerProcess::Start looks for exactly this text to learn the admin port, so change the two
// together.
std::string AdminSection(int port) { return "  addr: \"127.0.0.1:" + std::to_string(port) + "\"\n"; }

bool ProdSecurity() { return Env("ORVEX_E2E_PROD_SECURITY") == "1"; }

namespace {

// The lines of the shipped prod.yaml's top-level section `name` (its body, indented), and the
// `log` section's audit line; comments dropped.
struct ProdSecuritySettings {
  std::string auth;
  std::string log_audit;
};
// Works line by line without a YAML parser: a line that does not start with a space opens a
// section named by the text before its colon, and indented lines belong to it. A missing file
// leaves both strings empty.
ProdSecuritySettings ReadProdSecurity() {
  ProdSecuritySettings out;
  std::ifstream in(SourceDir() + "/config/prod.yaml");
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != ' ') {
      section = line.substr(0, line.find(':'));
      continue;
    }
    // The first test guards the index, since a line of spaces only has no first other character.
    if (line.find_first_not_of(' ') != std::string::npos && line[line.find_first_not_of(' ')] == '#') continue;
    if (section == "auth") out.auth += line + "\n";
    if (section == "log" && line.rfind("  audit:", 0) == 0) out.log_audit = line + "\n";
  }
  return out;
}

}  // namespace

// Builds the whole config from section bodies that are already indented. An entry in sections
// replaces the default body entirely; nothing is merged. Each body must end with a newline, or the
// next section's name would be joined to its last line.
std::string ServerProcess::ConfigYaml(int port, const std::string& db_name, int redis_db,
                                      const std::map<std::string, std::string>& sections) {
  std::map<std::string, std::string> s = {
      {"server", "  port: \"" + std::to_string(port) + "\"\n  mode: release\n"},
      {"database", "  host: " + Env("ORVEX_TEST_DB_HOST") + "\n  port: " + Env("ORVEX_TEST_DB_PORT") +
                       "\n  username: " + Env("ORVEX_TEST_DB_USER") + "\n  password: \"" +
                       Env("ORVEX_TEST_DB_PASSWORD") + "\"\n  dbname: " + db_name +
                       "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 10\n"
                       "  maxOpenConns: 50\n" +
                       // The suites run once more against a Galera cluster's nodes.
                       (Env("ORVEX_TEST_DB_ADDRS").empty() ? "" : "  addrs: [" + Env("ORVEX_TEST_DB_ADDRS") + "]\n")},
      {"redis", "  host: 127.0.0.1\n  port: " + Env("ORVEX_TEST_REDIS_PORT") +
                    "\n  password: \"\"\n  db: " + std::to_string(redis_db) + "\n  poolSize: 0\n"},
      {"jwt", "  secret: " + TestJWTSecret() + "\n  expireHours: 24\n"},
      {"rateLimit", "  enabled: false\n  requests: 100\n  window: 60\n"},
      {"cors",
       "  allowOrigins:\n    - http://localhost:3000\n  allowMethods: [GET, POST, PUT, DELETE, OPTIONS]\n"
       "  allowHeaders: [Origin, Content-Type, Authorization]\n"},
      {"log", "  level: info\n  format: " + (JsonLogs() ? std::string("json") : "text") + "\n  output: stdout\n"},
  };
  // ORVEX_E2E_ADMIN=1 runs a suite with the operations listener on, which must change nothing.
  if (Env("ORVEX_E2E_ADMIN") == "1") s["admin"] = AdminSection(FreePort());
  if (ProdSecurity()) {
    static const ProdSecuritySettings prod = ReadProdSecurity();
    s["auth"] = prod.auth;
    // Unlike auth, which is set whole, this line is added to the default log body, so level,
    // format and output stay.
    s["log"] += prod.log_audit;
  }
  // Applied last, so a test's own sections win over the admin and production settings above.
  for (const auto& [k, v] : sections) s[k] = v;
  std::string out;
  // The known sections come first in a fixed order and are erased once written, so that the loop
  // below does not write them a second time.
  for (const char* k : {"server", "database", "redis", "jwt", "rateLimit", "cors", "log"}) {
    out += std::string(k) + ":\n" + s[k];
    s.erase(k);
  }
  for (const auto& [k, v] : s) out += k + ":\n" + v;  // sections of later settings
  return out;
}

// The process has to be gone before its directory is removed, since it runs there and writes its
// output there.
ServerProcess::~ServerProcess() {
  if (Running()) Stop(SIGKILL);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Writes the config to a new temporary directory and runs the server from there. With a wait_port
// the call returns true only once that port accepts connections; without one it returns right
// after the fork, which says nothing about whether the program could be run.
bool ServerProcess::Start(const std::string& yaml, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env, int wait_port,
                          const std::string& env_name) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/orvex-e2e-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  fs::create_directories(dir_ + "/config");
  std::ofstream(dir_ + "/config/" + env_name + ".yaml") << yaml;
  std::string bin = ServerBinary();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::chdir(dir_.c_str());
    // Output goes to files, not pipes, so a server that logs much cannot block on a reader that is
    // not there.
    int out = ::open(discard_stdout_ ? "/dev/null" : (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::unsetenv("APP_ENV");
    ::setenv("ORVEX_SWAGGER_DIR", (SourceDir() + "/node_modules/swagger-ui-dist").c_str(), 1);
    // Applied after the defaults above, so a test can set APP_ENV or the Swagger directory itself.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null. It returns only on failure, and the child then ends with 127,
    // as a shell would report it. _exit skips the exit handlers and buffered output copied from
    // the test process.
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  if (wait_port <= 0) return pid_ > 0;
  // The operations listener of the file (admin.addr on loopback) opens after the API's port:
  // waited for too, so a test may ask it at once.
  int admin_port = 0;
  // Such a variable may move or disable the listener, so the port in the file is then not waited
  // for.
  const bool admin_overridden =
      std::any_of(env.begin(), env.end(), [](const auto& kv) { return kv.first.starts_with("ORVEX_ADMIN"); });
  if (auto at = yaml.find("\nadmin:\n  addr: \"127.0.0.1:"); at != std::string::npos && !admin_overridden)
    admin_port = std::atoi(yaml.c_str() + at + std::string_view("\nadmin:\n  addr: \"127.0.0.1:").size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both ports share one 20-second deadline. An admin_port of 0 never enters the inner loop.
  for (int port : {wait_port, admin_port}) {
    while (port > 0) {
      // Checking the process first makes a server that exits at startup fail at once instead of
      // after the full wait.
      if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

// Also collects the exit status, which is why a const method writes status_. waitpid gives that
// status only once, so it is stored, and a value other than -1 means the process has ended. Death
// by a signal is stored as 128 plus its number: 137 for SIGKILL.
bool ServerProcess::Running() const {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    const_cast<ServerProcess*>(this)->status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

// Polls through Running, which does the reaping. Returns the exit status, or -1 if the process is
// still running when the limit passes.
int ServerProcess::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Gives the server 10 seconds to react to the signal and then kills it, so a hanging shutdown
// shows as 137 instead of blocking the suite. For a server that has already exited, the stored
// status is returned.
int ServerProcess::Stop(int sig) {
  if (Running()) ::kill(pid_, sig);
  int st = Wait(std::chrono::seconds(10));
  if (st == -1) {
    ::kill(pid_, SIGKILL);
    st = Wait(std::chrono::seconds(5));
  }
  return st;
}

namespace {
// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

namespace {

// posix_spawn, not fork: fault tests restart servers while other threads send requests, and a
// forked child of a threaded process may only call async-signal-safe functions.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs when a daemon is restarted with the same log.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after the open above, because it copies descriptor 1 so that both streams end in the
  // same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reaps the process if it has exited. Later calls then get an error from waitpid, which is also
// not 0, so the answer stays false.
bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == 0;
}

// Signals pid and reaps it; SIGKILL after `limit`.
void StopPid(pid_t& pid, int sig, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  // The loop also ends when waitpid fails, as it does for a process that Alive has already reaped.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Clearing the caller's variable turns a second stop into a no-op and keeps signals from
  // reaching a stranger that has been given the same pid.
  pid = -1;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Creates the directory and returns its path, or "" on failure. mkdtemp writes into its argument,
// hence the copy with its own terminating null.
std::string MakeTemp(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

}  // namespace

PrivateMariaDB::PrivateMariaDB() : PrivateMariaDB(std::vector<std::string>{}) {}

// Installs a data directory, starts the server and creates the test user. ok_ is set only when all
// three have succeeded; otherwise error_ says which step failed.
PrivateMariaDB::PrivateMariaDB(std::vector<std::string> server_args)
    : dir_(MakeTemp("orvex-fault-db")), port_(FreePort()), args_(std::move(server_args)) {
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
    return;
  }
  // Many private servers start at once while the whole suite runs; the bootstrap then fails
  // now and again for want of resources (native AIO among them), so it is tried twice and
  // without native AIO. A temporary directory of its own, too: installs running at once in the
  // shared /tmp can clash on the names of their temporary tables.
  fs::create_directories(dir_ + "/tmp");
  int st = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    // A failed attempt can leave a half-filled data directory behind, and the next one needs to
    // start from nothing.
    fs::remove_all(dir_ + "/data", ec);
    Shell("mariadb-install-db --no-defaults --user=" + Quote(Env("USER").empty() ? "root" : Env("USER")) +
              " --datadir=" + Quote(dir_ + "/data") + " --tmpdir=" + Quote(dir_ + "/tmp") +
              " --auth-root-authentication-method=socket --skip-test-db --innodb-use-native-aio=0 > " +
              Quote(dir_ + "/install.log") + " 2>&1",
          &st);
    if (st == 0) break;
  }
  if (st != 0) {
    error_ = "mariadb-install-db failed: " + Shell("grep -i -m 10 'error' " + Quote(dir_ + "/install.log"));
    return;
  }
  if (!Start()) return;
  std::string user = Env("ORVEX_TEST_DB_USER").empty() ? "orvex" : Env("ORVEX_TEST_DB_USER");
  std::string pw = Env("ORVEX_TEST_DB_PASSWORD");
  std::string out = Query("", "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + pw +
                                  "'; GRANT ALL ON `orvex%`.* TO '" + user + "'@'127.0.0.1';");
  // The client prints nothing when these statements succeed, so any output is an error message.
  if (!out.empty()) {
    error_ = "create user: " + out;
    return;
  }
  ok_ = true;
}

// The data is thrown away, so no orderly shutdown is needed. SIGKILL also ends a process that
// Freeze has stopped.
PrivateMariaDB::~PrivateMariaDB() {
  StopPid(pid_, SIGKILL, std::chrono::seconds(5));
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Can be called again after Stop: port and data directory stay the same, so clients find the same
// address and the same data. args_ comes last because the later of two equal options wins, which
// lets a test override the defaults.
bool PrivateMariaDB::Start() {
  if (Running()) return true;
  std::string user = Env("USER").empty() ? "root" : Env("USER");
  pid_ =
      Spawn(Concat({"mariadbd", "--no-defaults", "--user=" + user, "--datadir=" + dir_ + "/data",
                    "--tmpdir=" + dir_ + "/tmp", "--bind-address=127.0.0.1", "--port=" + std::to_string(port_),
                    "--socket=" + dir_ + "/m.sock", "--pid-file=" + dir_ + "/m.pid", "--log-error=" + dir_ + "/m.err",
                    "--skip-name-resolve", "--skip-log-bin", "--character-set-server=utf8mb4",
                    "--collation-server=utf8mb4_general_ci", "--innodb-buffer-pool-size=32M", "--max-connections=2000"},
                   args_),
            dir_ + "/mariadbd.out");
  if (pid_ <= 0) {
    error_ = "cannot spawn mariadbd";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // If the daemon has died there is no point in waiting out the minute; the end of its error log
    // becomes the message.
    if (!Alive(pid_)) break;
    int st = 0;
    Shell("mariadb-admin --no-defaults --socket=" + Quote(dir_ + "/m.sock") + " -uroot ping >/dev/null 2>&1", &st);
    if (st == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "mariadbd did not start: " + Shell("tail -5 " + Quote(dir_ + "/m.err"));
  StopPid(pid_, SIGKILL, std::chrono::seconds(5));
  return false;
}

void PrivateMariaDB::Stop(int sig) { StopPid(pid_, sig, std::chrono::seconds(60)); }

// A stopped process keeps its connections open, and the kernel still accepts new ones for it, but
// nothing is answered. Clients therefore see a hang, not a refused connection.
void PrivateMariaDB::Freeze(bool on) {
  if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
}

bool PrivateMariaDB::Running() const { return Alive(pid_); }

std::string PrivateMariaDB::Query(const std::string& db, const std::string& sql) const {
  return Shell("mariadb --no-defaults -N -B --socket=" + Quote(dir_ + "/m.sock") + " -uroot " +
               (db.empty() ? "" : Quote(db) + " ") + "-e " + Quote(sql) + " 2>&1");
}

// Fails if the database already exists. Creation is judged by the absence of output, loading the
// schema by the exit code.
bool PrivateMariaDB::CreateDatabase(const std::string& name) const {
  if (!Query("", "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4").empty()) return false;
  int st = 0;
  Shell("mariadb --no-defaults --socket=" + Quote(dir_ + "/m.sock") + " -uroot " + Quote(name) + " < " +
            Quote(SourceDir() + "/db/schema.sql") + " 2>&1",
        &st);
  return st == 0;
}

// The body for the "database" section of ConfigYaml. The user name falls back to the same default
// as in the constructor, so the login matches the account created there.
std::string PrivateMariaDB::DatabaseYaml(const std::string& db_name, int max_open) const {
  return "  host: 127.0.0.1\n  port: " + std::to_string(port_) +
         "\n  username: " + (Env("ORVEX_TEST_DB_USER").empty() ? "orvex" : Env("ORVEX_TEST_DB_USER")) +
         "\n  password: \"" + Env("ORVEX_TEST_DB_PASSWORD") + "\"\n  dbname: " + db_name +
         "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 10\n  maxOpenConns: " +
         std::to_string(max_open) + "\n";
}

// A failed start does not throw; it leaves ok_ false for the test to check.
PrivateRedis::PrivateRedis() : dir_(MakeTemp("orvex-fault-redis")), port_(FreePort()) {
  ok_ = !dir_.empty() && Start();
}

PrivateRedis::PrivateRedis(TLSFiles tls)
    : dir_(MakeTemp("orvex-fault-redis")), port_(FreePort()), tls_(std::move(tls)) {
  ok_ = !dir_.empty() && Start();
}

PrivateRedis::~PrivateRedis() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  StopPid(pid_, SIGKILL, std::chrono::seconds(5));
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool PrivateRedis::Start() {
  if (Alive(pid_)) return true;
  std::vector<std::string> tls;
  // An empty cert means a plain server. Clients are not asked for certificates, which is why Cli
  // passes only the CA.
  if (!tls_.cert.empty()) {
    tls.insert(tls.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file", tls_.cert,
                           "--tls-key-file", tls_.key, "--tls-ca-cert-file", tls_.ca, "--tls-auth-clients", "no"});
  }
  // The later --port 0 of a TLS server wins over the first.
  pid_ = Spawn(Concat({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir", dir_, "--save",
                       "", "--appendonly", "no", "--daemonize", "no", "--maxclients", "10000"},
                      tls),
               dir_ + "/redis.log");
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive(pid_)) return false;
    // An answer to PING shows more than an open port does, since a server that is still loading
    // replies with an error. Only the beginning is compared because the output ends with a
    // newline.
    if (Cli("PING").starts_with("PONG")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PrivateRedis::Stop(int sig) {
  // A frozen process does not act on a signal such as SIGTERM until it is continued, and would
  // otherwise sit out the 10 seconds and be killed.
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  StopPid(pid_, sig, std::chrono::seconds(10));
}

void PrivateRedis::Freeze(bool on) {
  if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
}

// args is shell text and is not quoted here; only the CA path is.
std::string PrivateRedis::Cli(const std::string& args) const {
  std::string tls = tls_.cert.empty() ? "" : " --tls --cacert " + Quote(tls_.ca);
  return Shell("redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + tls + " " + args + " 2>&1");
}

std::string PrivateRedis::RedisYaml(int db) const {
  return "  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\n  password: \"\"\n  db: " + std::to_string(db) +
         "\n  poolSize: 0\n";
}

// The script's output is discarded, so its exit code alone decides ok_.
TestCerts::TestCerts() : dir_(MakeTemp("orvex-certs")) {
  if (dir_.empty()) return;
  int st = 0;
  Shell("bash " + Quote(SourceDir() + "/scripts/certs.sh") + " " + Quote(dir_) + " >/dev/null 2>&1", &st);
  ok_ = st == 0;
}

TestCerts::~TestCerts() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Returns -1 when the process is gone or its directory may not be read. Stepping with
// increment(ec) reports a process that vanishes midway as an error instead of throwing. For the
// calling process itself, the count includes the descriptor used for the listing.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The line looks like "VmRSS:   1234 kB": atol skips the blanks after the six characters of the
// label and stops before the unit, giving 1234. Returns -1 if the process is gone or has no such
// line.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Raises the soft limit to the hard one, which needs no privilege, and reads it back so that the
// result is the limit really in force. Processes started afterwards inherit it.
long RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return long(rl.rlim_cur);
}

}  // namespace orvex::testing
