#pragma once
// A real MariaDB Galera cluster for the tests: scripts/galera.sh in a scratch directory, its
// nodes started and stopped by PID through the script.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/e2e.hpp"

namespace orvex::testing {

class GaleraCluster {
 public:
  static bool Available() { return ::access("/usr/lib/galera/libgalera_smm.so", R_OK) == 0; }

  explicit GaleraCluster(int nodes) : nodes_(nodes) {
    char tmpl[] = "/tmp/orvex-galera-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // the nodes run as the mysql user
    int status = -1;
    log_ = Script("start " + dir_ + " " + std::to_string(nodes), &status);
    ok_ = status == 0;
    for (int i = 1; i <= nodes; ++i) {
      int port = 0;
      std::ifstream(dir_ + "/n" + std::to_string(i) + "/ports") >> port;
      ports_.push_back(port);
    }
  }
  ~GaleraCluster() {
    Script("stop " + dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Log() const { return log_; }
  int Nodes() const { return nodes_; }
  // Node i's SQL port (1-based).
  int Port(int i) const { return ports_[size_t(i - 1)]; }
  std::string Addr(int i) const { return "127.0.0.1:" + std::to_string(Port(i)); }
  static std::string Database() { return "orvex_test"; }

  // SIGTERM (a clean leave) or SIGKILL (a crash) to node i; returns once it exited.
  bool StopNode(int i, const std::string& sig = "TERM") {
    int status = -1;
    Script("stop-node " + dir_ + " " + std::to_string(i) + " " + sig, &status);
    return status == 0;
  }
  // Starts node i again and waits until it is Synced.
  bool StartNode(int i) {
    int status = -1;
    last_ = Script("start-node " + dir_ + " " + std::to_string(i), &status);
    return status == 0;
  }
  const std::string& LastOutput() const { return last_; }

  // SQL as root on node i, tab-separated rows without headers.
  std::string Sql(int i, const std::string& sql) const {
    const std::string file = dir_ + "/query.sql";
    std::ofstream(file) << sql << "\n";
    return Shell(SourceDir() + "/scripts/galera.sh sql " + dir_ + " " + std::to_string(i) + " < " + file + " 2>&1");
  }

  // The `database` section of ServerProcess::ConfigYaml for the given nodes (1-based), in order.
  std::string DatabaseYaml(const std::vector<int>& nodes, const std::string& extra = "") const {
    std::string addrs;
    for (int n : nodes) addrs += (addrs.empty() ? "" : ", ") + Addr(n);
    return "  host: 127.0.0.1\n  port: " + std::to_string(Port(nodes.front())) + "\n  username: orvex\n  password: \"" +
           std::string(Env("ORVEX_LOCAL_DB_PASSWORD").empty() ? "orvex-local" : Env("ORVEX_LOCAL_DB_PASSWORD")) +
           "\"\n  dbname: " + Database() +
           "\n  charset: utf8mb4\n  parseTime: true\n  loc: Local\n  maxIdleConns: 10\n  maxOpenConns: 50\n"
           "  addrs: [" +
           addrs + "]\n" + extra;
  }

  std::string Dir() const { return dir_; }

 private:
  std::string Script(const std::string& args, int* status = nullptr) const {
    return Shell(SourceDir() + "/scripts/galera.sh " + args + " 2>&1", status);
  }
  int nodes_;
  std::string dir_, log_, last_;
  std::vector<int> ports_;
  bool ok_ = false;
};

}  // namespace orvex::testing
