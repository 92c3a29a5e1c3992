/*
 * Sends requests through a real router with the profiling routes registered and checks status,
 * headers and body, without opening a socket. The fixture builds one router for the whole suite,
 * and its helper turns a method, path, query and body into a served response. Most checks look for
 * fragments, as the pages show live process data; the symbol answers are compared exactly. The
 * profile and trace tests really wait for the seconds they ask for, so the suite takes several
 * seconds.
 */
#include "internal/handler/pprof.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/web/router.hpp"
#include "pkg/web/testing.hpp"

namespace orvex::handler {
namespace {

class Pprof : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new web::Router();
    auto g = router_->Group("/debug/pprof");
    RegisterPprof(g);
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  // path, raw_query and target describe the same URL and must agree; the "?" is added only for a
  // non-empty query. path is copied into the request, not moved, because target still needs it.
  static web::Response Call(std::string method, std::string path, std::string query = "", std::string body = "") {
    web::Request req;
    req.method = std::move(method);
    req.path = path;
    req.raw_query = query;
    req.target = path + (query.empty() ? "" : "?" + query);
    req.body = std::move(body);
    req.peer = "127.0.0.1:1";
    return web::Serve(*router_, std::move(req));
  }
  // Compares names exactly, including case, and returns the first match. A missing header looks
  // the same as an empty one.
  static std::string Header(const web::Response& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (h.name == name) return h.value;
    return "";
  }
  static inline web::Router* router_ = nullptr;
};

TEST_F(Pprof, IndexLinksEveryProfile) {
  auto r = Call("GET", "/debug/pprof/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  for (const char* page :
       {"allocs", "block", "cmdline", "heap", "mutex", "profile", "symbol", "threadcreate", "threads", "trace"}) {
    EXPECT_NE(r.body.find("href=\"" + std::string(page) + "\""), std::string::npos) << page;
  }
}

TEST_F(Pprof, TextPages) {
  auto cmd = Call("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  // Needs a test binary with pprof_test in its name; the thread check below needs it too. The
  // kernel cuts thread names to 15 characters, which this one fits.
  EXPECT_NE(cmd.body.find("pprof_test"), std::string::npos) << cmd.body;

  auto heap = Call("GET", "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(Header(heap, "Content-Type"), "text/plain; charset=utf-8");
  // uordblks comes from the malloc half of the report and VmRSS from /proc/self/status, so both
  // sources are covered.
  EXPECT_NE(heap.body.find("uordblks"), std::string::npos);
  EXPECT_NE(heap.body.find("VmRSS:"), std::string::npos);

  auto threads = Call("GET", "/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_NE(threads.body.find("threads: "), std::string::npos);
  EXPECT_NE(threads.body.find("pprof_test"), std::string::npos) << "the main thread's name";

  for (const char* p : {"/debug/pprof/block", "/debug/pprof/mutex"}) {
    auto r = Call("GET", p);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("not collected"), std::string::npos) << p;
  }
}

TEST_F(Pprof, SymbolLooksUpAddresses) {
  // getenv is exported by the C library under an unmangled name, so the expected text is the plain
  // name.
  auto addr = reinterpret_cast<uintptr_t>(&::getenv);
  std::string hex = "0x" + [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%jx", uintmax_t(addr));
    return std::string(buf);
  }();

  // Only the first word is valid: "zz" has no hex digit, "0x" is empty once its prefix is gone,
  // and twenty f's overflow 64 bits. None of the three leaves a line.
  auto post = Call("POST", "/debug/pprof/symbol", "", hex + "+zz+0x+ffffffffffffffffffff");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "num_symbols: 1\n" + hex + " getenv\n");

  auto get = Call("GET", "/debug/pprof/symbol", hex);
  EXPECT_EQ(get.body, "num_symbols: 1\n" + hex + " getenv\n");

  EXPECT_EQ(Call("GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
  // 0x1 parses well but lies in no loaded object, so just the header line remains.
  EXPECT_EQ(Call("POST", "/debug/pprof/symbol", "", "0x1").body, "num_symbols: 1\n");
}

TEST_F(Pprof, BadSecondsAre400) {
  // The values reach different checks: 0 and -1 the lower bound, abc the missing digits, 1x the
  // trailing text, and the twenty nines the int64_t overflow. All are refused before any sampling
  // starts.
  for (const char* page : {"/debug/pprof/profile", "/debug/pprof/trace"})
    for (const char* q : {"seconds=0", "seconds=-1", "seconds=abc", "seconds=1x", "seconds=99999999999999999999"}) {
      auto r = Call("GET", page, q);
      EXPECT_EQ(r.status, 400) << page << "?" << q;
      EXPECT_NE(r.body.find("invalid seconds"), std::string::npos);
    }
}

TEST_F(Pprof, CPUProfileAndTraceRunForTheAskedSeconds) {
  auto prof = Call("GET", "/debug/pprof/profile", "seconds=1");
  ASSERT_EQ(prof.status, 200) << prof.body;
  EXPECT_EQ(Header(prof, "Content-Type"), "application/octet-stream");
  // gperftools' legacy CPU profile starts with the header words 0, 3, 0.
  ASSERT_GE(prof.body.size(), 3 * sizeof(uintptr_t));
  // Header slots have the machine's word size, hence uintptr_t. memcpy avoids reading words
  // through a char pointer.
  uintptr_t words[3];
  std::memcpy(words, prof.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  auto trace = Call("GET", "/debug/pprof/trace", "seconds=1");
  ASSERT_EQ(trace.status, 200);
  EXPECT_NE(trace.body.find("samples every 10ms over 1s"), std::string::npos) << trace.body;
}

// Each sampling request holds a thread of the blocking pool (shared with SQL and bcrypt) for up
// to a minute: concurrent ones must not be able to take the whole pool.
TEST_F(Pprof, OneTraceAtATime) {
  // Started together, one wins the slot and holds it for three seconds; the others are refused.
  web::Response answers[3];
  std::vector<std::thread> callers;
  // Each thread writes its own array element, and the answers are read only after the joins, so no
  // lock is needed.
  for (auto& a : answers) callers.emplace_back([&a] { a = Call("GET", "/debug/pprof/trace", "seconds=3"); });
  for (auto& t : callers) t.join();
  int ran = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ran;
    } else {
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, "Could not enable tracing: a trace is already running\n");
    }
  }
  // Holds only if the three calls overlap, which the three-second trace leaves ample time for.
  EXPECT_EQ(ran, 1);
  // The slot is free again afterwards.
  EXPECT_EQ(Call("GET", "/debug/pprof/trace", "seconds=1").status, 200);
}

}  // namespace
}  // namespace orvex::handler
