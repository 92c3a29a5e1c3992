/*
 * Drives a script-run cluster through shell commands and pid files. The constructor runs the start
 * script, then loads the node ports from the file it leaves in the directory. Those ports key the
 * later calls: a port leads to a pid file, and the pid to a liveness probe or a signal. Topology
 * is not cached: each query asks the first live node again, so a failover shows up once that node
 * has seen it. Check Ok() before relying on the rest.
 */
#pragma once
// Test support: a real local Redis Cluster (6 nodes, 3 masters with a replica each) started by
// scripts/redis_cluster.sh in a scratch directory and stopped by PID on destruction.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

class LocalCluster {
 public:
  struct Node {
    std::string id;
    int port = 0;
    bool master = false;
    bool failed = false;
    std::string master_id;                   // of a replica
    std::vector<std::pair<int, int>> slots;  // ranges a master serves
  };

  explicit LocalCluster(int node_timeout_ms = 2000) {
    // The pid separates concurrent test processes, the clock reading separates clusters within one
    // process.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex_cluster_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    int status = 0;
    log_ = Run(Script() + " start " + dir_.string() + " " + std::to_string(node_timeout_ms) + " 2>&1", &status);
    ok_ = status == 0;
    std::ifstream in(dir_ / "ports");
    for (int p; in >> p;) ports_.push_back(p);
  }
  ~LocalCluster() {
    Run(Script() + " stop " + dir_.string() + " 2>&1");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  static bool Available() {
    return ::access("/usr/bin/redis-server", X_OK) == 0 && ::access("/usr/bin/redis-cli", X_OK) == 0;
  }
  // Both checks are needed: a missing or short ports file raises no error, it just leaves fewer
  // ports.
  bool Ok() const { return ok_ && ports_.size() == 6; }
  const std::string& Log() const { return log_; }
  const std::vector<int>& Ports() const { return ports_; }
  std::string Seeds() const {
    std::string s;
    for (int p : ports_) s += (s.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    return s;
  }

  // redis-cli against one node, raw output.
  std::string Cli(int port, const std::string& args) const {
    return Run("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>&1");
  }
  // The same with -c: follows redirects, so any node will do.
  std::string ClusterCli(const std::string& args) const {
    for (int p : ports_)
      if (Alive(p)) return Run("redis-cli -c -h 127.0.0.1 -p " + std::to_string(p) + " " + args + " 2>&1");
    return "";
  }

  pid_t Pid(int port) const {
    std::ifstream in(dir_ / std::to_string(port) / "redis.pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  bool Alive(int port) const {
    pid_t pid = Pid(port);
    // A missing pid file yields -1, and kill() treats 0 and -1 as process groups or every process,
    // so only positive pids may reach it.
    return pid > 0 && ::kill(pid, 0) == 0;
  }
  void Kill(int port, int sig = SIGKILL) const {
    pid_t pid = Pid(port);
    if (pid <= 0) return;
    ::kill(pid, sig);
    // Polls for at most 200 * 25 ms = 5 s and then returns regardless. A signal that leaves the
    // process in place, such as SIGSTOP, costs the full wait.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // CLUSTER NODES as seen by a node that is alive.
  std::vector<Node> Nodes() const {
    std::vector<Node> out;
    for (int p : ports_) {
      if (!Alive(p)) continue;
      std::istringstream lines(Cli(p, "cluster nodes"));
      for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        // Skips error text and other lines without the eight fixed fields; slots start at index 8.
        if (w.size() < 8) continue;
        Node n;
        n.id = w[0];
        size_t colon = w[1].rfind(':', w[1].find('@'));
        n.port = std::atoi(w[1].c_str() + colon + 1);
        n.master = w[2].find("master") != std::string::npos;
        // "fail?" is only one node's suspicion, so "master,fail?" still counts as up while
        // "master,fail" does not.
        n.failed = w[2].find("fail") != std::string::npos && w[2].find("fail?") == std::string::npos;
        if (w[3] != "-") n.master_id = w[3];
        for (size_t i = 8; i < w.size(); ++i) {
          if (w[i].starts_with("[")) continue;  // a slot being migrated
          size_t dash = w[i].find('-');
          int a = std::atoi(w[i].c_str());
          // "0-5460" becomes (0, 5460); a lone "5461" becomes (5461, 5461). Both ends are
          // inclusive.
          int b = dash == std::string::npos ? a : std::atoi(w[i].c_str() + dash + 1);
          n.slots.emplace_back(a, b);
        }
        out.push_back(std::move(n));
      }
      return out;
    }
    return out;
  }
  // The port of the master serving the slot, or 0.
  int MasterOf(int slot) const {
    for (const Node& n : Nodes())
      if (n.master && !n.failed)
        for (auto [a, b] : n.slots)
          if (slot >= a && slot <= b) return n.port;
    return 0;
  }
  std::vector<Node> Masters() const {
    std::vector<Node> out;
    for (Node& n : Nodes())
      if (n.master && !n.failed && !n.slots.empty()) out.push_back(std::move(n));
    return out;
  }

  // The command passes through the shell, so callers quote their arguments. Status is -1 when
  // popen fails or the shell dies by a signal.
  static std::string Run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      if (status) *status = -1;
      return out;
    }
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    int st = ::pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

 private:
  static std::string Script() {
    const char* env = std::getenv("ORVEX_SOURCE_DIR");
    // Without the variable, three parents up from test/support/redis_cluster.hpp is the source
    // root.
    std::filesystem::path root = env && *env
                                     ? std::filesystem::path(env)
                                     : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return (root / "scripts" / "redis_cluster.sh").string();
  }

  std::filesystem::path dir_;
  std::vector<int> ports_;
  std::string log_;
  bool ok_ = false;
};

}  // namespace orvex::testing
