// The built server on a real three-node MariaDB Galera cluster (scripts/galera.sh, started once
// for the binary): the first account is the administrator, registrations of one name on two
// nodes end as on one server, reads see the writes before them on another node, and a node that
// is killed or restarted costs only the requests in flight on it.
#include "test/support/galera.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "test/faults/faults.hpp"

namespace f = orvex::faults;
namespace t = orvex::testing;
using namespace std::chrono_literals;

namespace {

// Stays null when the services or Galera are missing. Galera::SetUp skips on the same two
// conditions before it touches the pointer, so test bodies can use it unchecked.
t::GaleraCluster* g_cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (t::HaveServices() && t::GaleraCluster::Available()) g_cluster = new t::GaleraCluster(3);
  }
  void TearDown() override {
    // Deleting a null pointer does nothing, so a run that started no cluster passes through here
    // too.
    delete g_cluster;
    g_cluster = nullptr;
  }
};
// Registered during static initialisation, before RUN_ALL_TESTS can run. GoogleTest takes
// ownership of the environment, so nothing here deletes it; the variable exists only for the side
// effect of its initialiser.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// One server instance on some of the nodes, with its operations listener.
struct Instance {
  std::unique_ptr<t::ServerProcess> proc = std::make_unique<t::ServerProcess>();
  int port = t::FreePort();
  int admin = t::FreePort();

  // Scrapes the operations listener anew on each call and returns the sample's value as text, or
  // "" when there is no such series. The labels must be spelled exactly as the server prints them.
  std::string Metric(const std::string& name_and_labels) const {
    auto r = t::Http(admin, "GET", "/metrics");
    // The leading newline ties the match to the start of a line, and the trailing space keeps a
    // name from matching a longer one that begins the same way.
    auto at = r.body.find("\n" + name_and_labels + " ");
    if (at == std::string::npos) return "";
    // Skips the newline, the name and the space: for "\nx 1\n" and the name "x", a match at 0
    // moves to 0 + 1 + 2 = 3, the "1".
    at += name_and_labels.size() + 2;
    return r.body.substr(at, r.body.find('\n', at) - at);
  }
};

t::HttpResponse Post(int port, const std::string& path, const std::string& body, const std::string& token = "") {
  return t::Http(port, "POST", path, f::Json(token), body);
}

// The values go into the JSON unescaped, so a name or password must not contain quotes or
// backslashes.
std::string Credentials(const std::string& name, const std::string& pw = "galera-pw") {
  return R"({"name":")" + name + R"(","password":")" + pw + R"("})";
}

class Galera : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT return from this function only. A derived fixture that calls it has to
  // check the outcome itself before it goes on.
  void SetUp() override {
    if (!t::HaveServices()) GTEST_SKIP() << "local Redis not configured";
    if (!t::GaleraCluster::Available()) GTEST_SKIP() << "galera-4 not installed";
    ASSERT_NE(g_cluster, nullptr);
    ASSERT_TRUE(g_cluster->Ok()) << g_cluster->Log();
    t::RaiseDescriptorLimit();
    // Every node back (a failed test may have left one down), and an empty table whose IDs
    // start at 1 again.
    for (int i = 1; i <= g_cluster->Nodes(); ++i) ASSERT_TRUE(g_cluster->StartNode(i)) << g_cluster->LastOutput();
    g_cluster->Sql(1, "TRUNCATE TABLE `user`");
  }

  // Picks free ports, writes them into the configuration and starts the server on the given nodes.
  // `extra` is raw YAML for the database section and needs its own indentation and line end. A
  // failed start is recorded and returns null, since ASSERT cannot be used in a function that
  // returns a value; callers assert on the pointer.
  static std::unique_ptr<Instance> Start(const std::vector<int>& nodes, const std::string& extra = "") {
    auto in = std::make_unique<Instance>();
    std::string yaml = t::ServerProcess::ConfigYaml(
        in->port, t::GaleraCluster::Database(), 6,
        {{"database", g_cluster->DatabaseYaml(nodes, extra)}, {"admin", t::AdminSection(in->admin)}});
    if (!in->proc->Start(yaml, {"-env", "dev"}, {}, in->port)) {
      ADD_FAILURE() << in->proc->Stderr();
      return nullptr;
    }
    return in;
  }

  // `where` is appended right behind the table name, so a condition has to begin with a space.
  // Only the first line of the client's output is kept, which makes the result comparable with
  // std::to_string.
  static std::string Count(const std::string& where = "") {
    std::string out = g_cluster->Sql(1, "SELECT count(*) FROM `user`" + where);
    return out.substr(0, out.find('\n'));
  }
};

TEST_F(Galera, TheFirstAccountIsTheAdministratorThroughAnyNode) {
  // The guide's node settings (auto-increment control off, increment 1): the first account
  // gets ID 1 through node 2, and the next through node 3 ID 2.
  auto a = Start({2});
  auto b = Start({3});
  ASSERT_TRUE(a && b);
  auto first = Post(a->port, "/api/auth/register", Credentials("root"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(t::Field(first.body, "id"), "1");
  auto second = Post(b->port, "/api/auth/register", Credentials("second"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(t::Field(second.body, "id"), "2");
  // The token was issued by the instance on node 2 and is used on the one on node 3, so the 200
  // shows both that account 1 is the administrator and that the instances accept each other's
  // tokens.
  auto list = t::Http(b->port, "GET", "/api/admin/users", f::Json(t::Field(first.body, "token")));
  EXPECT_EQ(list.status, 200) << list.body;

  // A node with Galera's own per-node offsets is named at start-up, with what to do.
  g_cluster->Sql(3, "SET GLOBAL auto_increment_increment = 3; SET GLOBAL auto_increment_offset = 2");
  auto warned = Start({1, 3});
  // Restored before the assertion on `warned`: a failed start would otherwise leave the test with
  // node 3 still handing out offset IDs to the tests after it.
  g_cluster->Sql(3, "SET GLOBAL auto_increment_increment = 1; SET GLOBAL auto_increment_offset = 1");
  ASSERT_TRUE(warned);
  const std::string err = warned->proc->Stderr();
  // With increment 3 and offset 2 the node hands out 2, 5, 8 and so on, hence "gets ID 2, not 1"
  // in the expected text.
  EXPECT_NE(err.find("database node " + g_cluster->Addr(3) +
                     " has auto_increment_increment 3 and auto_increment_offset 2: the first account registered "
                     "through it gets ID 2, not 1 (the administrator); set wsrep_auto_increment_control=OFF"),
            std::string::npos)
      << err;
  // Node 1 kept increment 1 and offset 1, so the same instance must not name it.
  EXPECT_EQ(err.find("database node " + g_cluster->Addr(1)), std::string::npos) << err;
}

TEST_F(Galera, ConcurrentWritesOnTwoNodesAnswerAsOneServer) {
  auto a = Start({1});
  auto b = Start({2});
  ASSERT_TRUE(a && b);
  constexpr int kNames = 30, kEach = 4;
  std::mutex mu;
  std::map<std::string, std::vector<t::HttpResponse>> seen;
  // 30 names times 4 make 120 requests. Indexes 0 to 3 all register dup0, with 0 and 2 going
  // through node 1 and 1 and 3 through node 2, so each name is contested within a node as well as
  // between the nodes.
  f::Parallel(kNames * kEach, 16, [&](int i) {
    const std::string name = "dup" + std::to_string(i / kEach);
    auto r = Post(i % 2 == 0 ? a->port : b->port, "/api/auth/register", Credentials(name));
    // Taken only once the answer is there; holding it during the request would put the
    // registrations in a row and remove the races.
    std::lock_guard lock(mu);
    seen[name].push_back(r);
  });
  for (const auto& [name, answers] : seen) {
    SCOPED_TRACE(name);
    int ok = 0;
    for (const auto& r : answers) {
      if (r.status == 200) {
        ++ok;
        continue;
      }
      // What one server answers: the look-up saw the name, or the unique index refused it.
      const bool exists = r.body.find("用户名已存在") != std::string::npos;
      const bool duplicate = f::WrappedEnvelope(r.body, 400, "创建用户失败") &&
                             r.body.find("Error 1062 (23000): Duplicate entry") != std::string::npos;
      EXPECT_TRUE(exists || duplicate) << r.status << " " << r.body;
    }
    // Exactly one winner for each name: 0 would mean that the contenders refused each other, 2
    // that both nodes accepted the name.
    EXPECT_EQ(ok, 1);
  }
  // Relies on the table having been emptied in SetUp: 30 names, 30 rows.
  EXPECT_EQ(Count(), std::to_string(kNames));
  // Asked on node 2, while Count asks node 1, so the uniqueness is checked on the other node's
  // copy as well. No output means no name occurs twice.
  EXPECT_EQ(g_cluster->Sql(2, "SELECT name FROM `user` GROUP BY name HAVING count(*) > 1"), "");

  // Updates of one row through both nodes at once (a few writers, as one account sees): conflicts
  // are run again, never answered.
  auto owner = Post(a->port, "/api/auth/register", Credentials("owner"));
  ASSERT_EQ(owner.status, 200) << owner.body;
  const std::string token = t::Field(owner.body, "token");
  constexpr int kUpdates = 24;
  std::vector<t::HttpResponse> updated(kUpdates);
  f::Parallel(kUpdates, 6, [&](int i) {
    // Every request writes a different name, owner0 to owner23, so each one really changes the
    // row. Which of them ends up last is left open, as it depends on timing.
    updated[size_t(i)] = t::Http(i % 2 == 0 ? a->port : b->port, "PUT", "/api/user/profile", f::Json(token),
                                 R"({"name":"owner)" + std::to_string(i) + R"("})");
  });
  // One error reaching a client is a failure here: a conflict between the nodes has to be resolved
  // inside the server.
  for (const auto& r : updated) EXPECT_EQ(r.status, 200) << r.body;
  // The statement log shows every conflict that was run again.
  size_t conflicts = 0;
  for (const auto* in : {a.get(), b.get()}) {
    const std::string out = in->proc->Stdout();
    // Stepping on by one character after each hit counts all occurrences. The number is only
    // printed, not asserted, because a run may have no conflicts at all.
    for (auto at = out.find("Error 1213"); at != std::string::npos; at = out.find("Error 1213", at + 1)) ++conflicts;
  }
  std::printf("concurrent writes on two nodes: %zu certification conflicts run again\n", conflicts);
}

TEST_F(Galera, ReadsOnAnotherNodeSeeTheWritesBeforeThem) {
  auto a = Start({1});
  auto b = Start({2});
  ASSERT_TRUE(a && b);
  // Counts failures by their text, so that one recurring fault is reported as a single line with
  // its number instead of hundreds of lines.
  std::map<std::string, int> failed;
  // Registration and login hash with bcrypt: fewer rounds of them, and 1,000 in a row of a
  // profile change through node 1 read back at once through node 2.
  const long registrations = f::EnvLong("ORVEX_GALERA_CAUSAL_REGISTRATIONS", 100);
  for (long i = 0; i < registrations; ++i) {
    const std::string name = "causal" + std::to_string(i);
    auto reg = Post(a->port, "/api/auth/register", Credentials(name));
    if (reg.status != 200) failed["register " + reg.body]++;
    // Asked through node 2 right after node 1 answered. Without causal reads the look-up could run
    // before node 2 has applied the new row, and the login would fail.
    auto login = Post(b->port, "/api/auth/login", Credentials(name));
    if (login.status != 200) failed["login " + login.body]++;
    auto profile = t::Http(b->port, "GET", "/api/user/profile", f::Json(t::Field(login.body, "token")));
    if (profile.status != 200) failed["profile " + profile.body]++;
  }
  auto reg = Post(a->port, "/api/auth/register", Credentials("reader"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = t::Field(reg.body, "token");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "reader" + std::to_string(i);
    auto put = t::Http(a->port, "PUT", "/api/user/profile", f::Json(token), R"({"name":")" + name + R"("})");
    if (put.status != 200) failed["update " + put.body]++;
    auto get = t::Http(b->port, "GET", "/api/user/profile", f::Json(token));
    // Each round writes a name not used before, so an old value cannot pass for the new one: in
    // round 7 an answer of reader6 counts as stale.
    if (get.status != 200 || t::Field(get.body, "name") != name) failed["stale read"]++;
  }
  for (const auto& [what, n] : failed) ADD_FAILURE() << n << " x " << what;

  // The same reads without causal reads, for the record: how often node 2 answers before it
  // applied node 1's write.
  auto plain = Start({2}, "  causalReads: false\n");
  ASSERT_TRUE(plain);
  int stale = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "plain" + std::to_string(i);
    t::Http(a->port, "PUT", "/api/user/profile", f::Json(token), R"({"name":")" + name + R"("})");
    // Only counted: how far node 2 lags behind depends on the machine, so no number of stale reads
    // is right or wrong here.
    if (t::Field(t::Http(plain->port, "GET", "/api/user/profile", f::Json(token)).body, "name") != name) ++stale;
  }
  std::printf("without causal reads: %d of 1000 reads on node 2 missed the write just made on node 1\n", stale);
}

// Steady mixed load through one instance on all three nodes: registrations, logins, profile
// reads and the administrator's list. Every answer is kept with the time it was asked.
class MixedLoad {
 public:
  struct Answer {
    std::string what;
    std::string name;  // the registration's name
    int status = 0;
    std::string body;
    f::Clock::time_point asked;
    std::chrono::milliseconds took{0};
  };

  // The threads start in the constructor's body, when all members are initialised, so one that
  // runs at once finds stop_, mu_ and answers_ ready. They capture `this`, so the object has to
  // stay where it is until they are joined.
  MixedLoad(int port, std::string admin_token, std::string user_token, int threads = 6)
      : port_(port), admin_(std::move(admin_token)), user_(std::move(user_token)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, i] {
        for (long round = 0; !stop_; ++round) Step(i, round);
      });
  }
  ~MixedLoad() { Stop(); }
  // Lets each thread finish the request it is in, so no answer is lost. A second call finds
  // nothing joinable, which is why the destructor can call it after a test already has.
  void Stop() {
    stop_ = true;
    for (auto& th : threads_)
      if (th.joinable()) th.join();
  }
  // Handed out without the lock, so call it only after Stop(), when no thread appends any more.
  const std::vector<Answer>& Answers() const { return answers_; }

 private:
  void Step(int thread, long round) {
    Answer a;
    a.asked = f::Clock::now();
    t::HttpResponse r;
    // Adding the thread number shifts the threads against each other, so the kinds of request
    // overlap: in round 0 thread 0 registers while thread 1 logs in. Thread 5 registers in round
    // 3, as (5 + 3) % 4 is 0.
    switch ((thread + round) % 4) {
      case 0:
        a.what = "register";
        // Thread and round make the name unique, for example load5_3, so a refused registration
        // cannot be blamed on a duplicate, and the name finds its row in the table later.
        a.name = "load" + std::to_string(thread) + "_" + std::to_string(round);
        r = Post(port_, "/api/auth/register", Credentials(a.name));
        break;
      case 1:
        a.what = "login";
        // This account has to exist before the load starts; GaleraUnderLoad::SetUp registers it.
        r = Post(port_, "/api/auth/login", Credentials("loader"));
        break;
      case 2:
        a.what = "profile";
        r = t::Http(port_, "GET", "/api/user/profile", f::Json(user_));
        break;
      default:
        a.what = "admin list";
        r = t::Http(port_, "GET", "/api/admin/users", f::Json(admin_));
        break;
    }
    a.status = r.status;
    a.body = r.body;
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(f::Clock::now() - a.asked);
    // Covers only the append, so the threads do not wait for each other's requests. The list is
    // therefore in the order of completion, not of asking.
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }

  int port_;
  std::string admin_, user_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

class GaleraUnderLoad : public Galera {
 protected:
  void SetUp() override {
    Galera::SetUp();
    // A skip or failed assertion in the base only ended the base's SetUp. Without this check the
    // code below would go on and use a cluster that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = Start({1, 2, 3});
    ASSERT_TRUE(server_);
    // Has to be the first registration after the table was emptied: ID 1 makes it the
    // administrator, and the load's list requests need its token.
    auto admin = Post(server_->port, "/api/auth/register", Credentials("admin"));
    ASSERT_EQ(admin.status, 200) << admin.body;
    ASSERT_EQ(t::Field(admin.body, "id"), "1");
    auto user = Post(server_->port, "/api/auth/register", Credentials("loader"));
    ASSERT_EQ(user.status, 200) << user.body;
    admin_token_ = t::Field(admin.body, "token");
    user_token_ = t::Field(user.body, "token");
  }

  // A registration without a 200 whose row exists anyway: its COMMIT's answer was lost with
  // the node (the documented failure), so the client could not know.
  static bool CommitOutcomeLost(const MixedLoad::Answer& a) {
    return f::WrappedEnvelope(a.body, 400, "创建用户失败") &&
           (a.body.find("Error 2013") != std::string::npos || a.body.find("Error 2006") != std::string::npos ||
            a.body.find("Error 4031") != std::string::npos || a.body.find("bad connection") != std::string::npos);
  }

  // Compared as text, so that a missing series ("") is not mistaken for a node reported down
  // ("0").
  std::string NodeUp(int i) const { return server_->Metric("orvex_db_node_up{node=\"" + g_cluster->Addr(i) + "\"}"); }
  // Idle and busy connections together. The shared prefix stops after `state=`, and each look-up
  // completes the label. atol turns the "" of a missing series into 0, so an unknown node counts
  // as one without connections.
  long NodeConnections(int i) const {
    const std::string node = "orvex_db_node_connections{node=\"" + g_cluster->Addr(i) + "\",state=";
    return std::atol(server_->Metric(node + "\"idle\"}").c_str()) +
           std::atol(server_->Metric(node + "\"in_use\"}").c_str());
  }

  std::unique_ptr<Instance> server_;
  std::string admin_token_, user_token_;
};

TEST_F(GaleraUnderLoad, AKilledNodeCostsOnlyItsRequestsInFlight) {
  MixedLoad load(server_->port, admin_token_, user_token_);
  std::this_thread::sleep_for(1500ms);
  // The kill proves nothing if node 2 holds no connections at that moment, so this is required
  // first, with the metrics printed if it does not hold.
  ASSERT_TRUE(f::Eventually(5s, [&] { return NodeConnections(2) > 0; }))
      << "node 2 took no load before the kill\n"
      << t::Http(server_->admin, "GET", "/metrics").body.substr(0, 3000);
  // Taken before the signal is sent, so the times measured from it include the stop itself.
  const auto killed = f::Clock::now();
  ASSERT_TRUE(g_cluster->StopNode(2, "KILL"));
  // The load keeps running on two nodes meanwhile. The wait is longer than the 3 s within which
  // failures are accepted below, so requests asked after that window are part of the result.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(NodeUp(2), "0");
  auto ready = t::Http(server_->admin, "GET", "/readyz");
  // The instance stays ready on the two remaining nodes and still names the dead one with its
  // connection error in the body.
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.body.find("\"database node " + g_cluster->Addr(2) + "\":\"dial tcp"), std::string::npos)
      << ready.body;

  // It rejoins by IST and takes new connections again, without a restart of the server.
  const auto rejoined = f::Clock::now();
  ASSERT_TRUE(g_cluster->StartNode(2)) << g_cluster->LastOutput();
  EXPECT_TRUE(f::Eventually(10s, [&] { return NodeUp(2) == "1"; }));
  // Being reported up is not enough: the pool must also open connections to the node again while
  // the load is running.
  EXPECT_TRUE(f::Eventually(10s, [&] { return NodeConnections(2) > 0; })) << "node 2 takes no load after its return";
  std::this_thread::sleep_for(1s);
  load.Stop();

  std::map<std::string, int> by_kind;
  long failed = 0, total = 0;
  std::chrono::milliseconds slowest{0};
  f::Clock::time_point first{}, last{};
  for (const auto& a : load.Answers()) {
    ++total;
    if (a.asked < rejoined) slowest = std::max(slowest, a.took);
    if (a.status == 200) continue;
    ++failed;
    by_kind[a.what + " " + std::to_string(a.status) + " " + a.body]++;
    // A default time point stands for "no failure yet".
    if (first == f::Clock::time_point{}) first = a.asked;
    last = std::max(last, a.asked);
    // Reads run again on another node: only writes in flight on the killed node fail, all of
    // them asked before the kill was noticed, none after the node's return.
    EXPECT_EQ(a.what, "register") << a.body;
    EXPECT_LT(a.asked, killed + 3s) << a.what << " " << a.body;
    EXPECT_LT(a.asked, rejoined) << a.what << " " << a.body;
  }
  // Each of the 6 load threads has one request open at a time, so the kill can hit 6 at most.
  EXPECT_LE(failed, 6) << "more failures than requests in flight";
  for (const auto& [what, n] : by_kind) std::printf("  %d x %s\n", n, what.c_str());
  std::printf("node 2 killed under load: %ld requests, %ld failed, slowest answer until its return %lld ms", total,
              failed, static_cast<long long>(slowest.count()));
  if (failed > 0)
    std::printf(", asked %lld to %lld ms after the kill",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first - killed).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(last - killed).count()));
  std::printf("\n");
}

TEST_F(GaleraUnderLoad, ARollingRestartOfTheNodesLosesNoAnsweredWrite) {
  MixedLoad load(server_->port, admin_token_, user_token_);
  std::this_thread::sleep_for(1s);
  // One node at a time: the next stop waits until the previous node is back, so two of three
  // remain and keep the majority that Galera needs to accept writes.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(g_cluster->StopNode(i, "TERM"));
    ASSERT_TRUE(g_cluster->StartNode(i)) << g_cluster->LastOutput();
  }
  std::this_thread::sleep_for(1s);
  load.Stop();

  // Read once the load has stopped and all nodes are back, so no registration is still under way
  // when answers and rows are compared.
  std::set<std::string> rows;
  {
    std::istringstream in(g_cluster->Sql(1, "SELECT name FROM `user`"));
    for (std::string line; std::getline(in, line);) rows.insert(line);
  }
  long total = 0, registrations = 0, failed_writes = 0, rows_without_answer = 0;
  std::chrono::milliseconds slowest{0};
  for (const auto& a : load.Answers()) {
    ++total;
    slowest = std::max(slowest, a.took);
    // Reads, logins and the list can be run again on another node without harm, so no failure of
    // theirs is accepted, not even during a stop.
    if (a.what != "register") {
      EXPECT_EQ(a.status, 200) << a.what << " " << a.body;
      continue;
    }
    ++registrations;
    if (a.status == 200) {
      // The promise of the test: whoever got a 200 has a row, whichever node took the write.
      EXPECT_TRUE(rows.contains(a.name)) << a.name << " answered 200 but has no row";
      continue;
    }
    // A failed registration without a row is consistent for the client and is merely counted. One
    // with a row must be a COMMIT whose answer was lost.
    ++failed_writes;
    if (rows.contains(a.name)) {
      ++rows_without_answer;
      EXPECT_TRUE(CommitOutcomeLost(a)) << a.body;
    }
  }
  // Three stops with at most 6 open requests each allow 18.
  EXPECT_LE(failed_writes, 3 * 6) << "more failed writes than requests in flight at the three stops";
  std::printf(
      "rolling restart of 3 nodes under load: %ld requests (%ld registrations), %ld registrations failed, "
      "%ld of them with their row; slowest answer %lld ms\n",
      total, registrations, failed_writes, rows_without_answer, static_cast<long long>(slowest.count()));
}

// Two instances behind nginx (scripts/cluster.sh) on the cluster: their rolling restart still
// loses no request.
TEST_F(Galera, TwoInstancesBehindNginxRestartWithoutLoss) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  const std::string dir = g_cluster->Dir() + "/balancer";
  std::string addrs;
  for (int i = 1; i <= 3; ++i) addrs += (addrs.empty() ? "" : ",") + g_cluster->Addr(i);
  // Assignments placed in front of the script's command line. The string has to end in a space,
  // because the script's path follows directly.
  const std::string env = "ORVEX_BINARY='" + t::ServerBinary() + "' CLUSTER_DB_ADDRS='" + addrs +
                          "' ORVEX_TEST_DB_PORT=" + std::to_string(g_cluster->Port(1)) +
                          " CLUSTER_DB_NAME=" + t::GaleraCluster::Database() +
                          " CLUSTER_REQUESTS=100000000 CLUSTER_WINDOW=600 ";
  // Error output is merged into the returned text, so a failed assertion can print what the script
  // said.
  auto script = [&](const std::string& cmd, const std::string& args = "", int* status = nullptr) {
    return t::Shell(env + t::SourceDir() + "/scripts/cluster.sh " + cmd + " " + dir + " " + args + " 2>&1", status);
  };
  int status = -1;
  std::string out = script("start", "2 plain", &status);
  // Declared before the status is checked, so a start that failed halfway is cleaned up too. It
  // also precedes `load`, which is therefore destroyed first: on an early return the requests end
  // before the balancer goes away.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] { script("stop"); }};
  ASSERT_EQ(status, 0) << out;
  int port = 0;
  // The script writes down nginx's port. If the file is missing or unreadable the value stays 0,
  // which the next line catches.
  std::ifstream(dir + "/nginx_port") >> port;
  ASSERT_GT(port, 0);
  auto reg = Post(port, "/api/auth/register", Credentials("roller"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = t::Field(reg.body, "token");

  f::Load load(6, [&](int thread, long round) {
    switch ((thread + round) % 3) {
      case 0:
        return f::Record("GET /api/user/profile", f::TimedHttp(port, "GET", "/api/user/profile", f::Json(token)));
      case 1:
        return f::Record("POST /api/auth/login",
                         f::TimedHttp(port, "POST", "/api/auth/login", f::Json(), Credentials("roller")));
      default:
        return f::Record("POST /api/auth/register",
                         f::TimedHttp(port, "POST", "/api/auth/register", f::Json(),
                                      Credentials("roll" + std::to_string(thread) + "_" + std::to_string(round))));
    }
  });
  // One second of load before and after the restart gives requests on both sides of it as well as
  // during it.
  std::this_thread::sleep_for(1s);
  out = script("rolling", "", &status);
  std::this_thread::sleep_for(1s);
  load.Stop();
  ASSERT_EQ(status, 0) << out;
  std::map<std::string, int> failed;
  // Unlike with a killed database node, nothing in flight may fail here: every answer that is not
  // 200 is reported.
  for (const auto& o : load.Outcomes())
    if (o.status != 200) failed[o.what + " " + std::to_string(o.status) + " " + o.body]++;
  for (const auto& [what, n] : failed) ADD_FAILURE() << n << " x " << what;
  // Only on failure: the last lines of each instance's and nginx's log, to show which side dropped
  // the request.
  if (!failed.empty())
    ADD_FAILURE() << t::Shell("tail -n 5 " + dir + "/i*/stderr.log " + dir + "/nginx/error.log 2>&1");
  std::printf("rolling restart of 2 instances on the cluster: %zu requests, %zu kinds of failure\n",
              load.Outcomes().size(), failed.size());
}

}  // namespace
