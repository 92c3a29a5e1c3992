// Profiling routes under /debug/pprof (debug mode only). CPU profiles come from gperftools; the
// other pages are plain-text views of what the process itself can report.
#include "internal/handler/pprof.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/async/blocking.hpp"

namespace orvex::handler {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr int64_t kMaxProfileSeconds = 600;
constexpr int64_t kMaxTraceSeconds = 60;
constexpr auto kTraceInterval = std::chrono::milliseconds(10);

// Reads to end of file instead of asking for a size first, since files under /proc report a size
// of zero. A path that cannot be opened gives an empty string, the same as an empty file;
// Threads() relies on that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nosniff keeps a browser from reading the body as HTML, which matters because command lines and
// thread names can hold arbitrary text.
void Text(web::Context& c, int status, std::string body) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(status, kText, std::move(body));
}

// "seconds" from the query: absent gives the default; anything but 1..max is refused.
std::optional<int64_t> Seconds(const web::Context& c, int64_t def, int64_t max) {
  auto q = c.Query("seconds");
  if (!q) return def;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), v);
  // An empty value, or one beyond int64_t, sets ec. The end check refuses trailing text: "1x"
  // parses as 1 but stops at the x. "-1" parses fully and fails the lower bound.
  if (ec != std::errc() || end != q->data() + q->size() || v < 1 || v > max) return std::nullopt;
  return v;
}

struct ThreadInfo {
  std::string tid;
  std::string name;
  // '?' means that no state was read; Threads() drops such entries, so its callers never see one.
  char state = '?';
};

// Takes a snapshot with one entry per thread, read from that thread's stat file. If the directory
// cannot be opened, ec takes the error and the list is empty.
std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo t;
    t.tid = entry.path().filename().string();
    // A thread can end between the listing and this read; stat is then empty and the state stays
    // '?'.
    std::string stat = ReadAll(entry.path().string() + "/stat");
    // "tid (comm) S ...": the name may hold blanks and parentheses, so look after the last ')'.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      // For "12 (a) b) S 1" the last ')' is at 8, so the state is the character at 10, 'S'. The
      // first '(' is at 3, which makes the name the four characters from 4, "a) b".
      t.state = stat[close + 2];
      auto open = stat.find('(');
      if (open != std::string::npos && open < close) t.name = stat.substr(open + 1, close - open - 1);
    }
    if (t.state == '?') continue;  // ended while we looked
    out.push_back(std::move(t));
  }
  // Directory order is unspecified. The ids are compared as numbers because as text "10" would
  // come before "9".
  std::sort(out.begin(), out.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return std::stoll(a.tid) < std::stoll(b.tid); });
  return out;
}

std::string StateName(char s) {
  switch (s) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk-sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing-stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      // A letter without a name here is shown as it is, so an unfamiliar kernel state still
      // appears in the report.
      return std::string(1, s);
  }
}

std::string ThreadList() {
  auto threads = Threads();
  std::string out = fmt::format("threads: {}\n\n", threads.size());
  for (const auto& t : threads) out += fmt::format("{}\t{}\t{}\n", t.tid, t.name, StateName(t.state));
  return out;
}

std::string MemoryReport(std::string_view title) {
  // mallinfo2 has size_t fields, where the int fields of the older mallinfo wrap once a heap
  // passes 2 GiB.
  struct mallinfo2 mi = ::mallinfo2();
  std::string out = fmt::format("{}: malloc statistics (mallinfo2) and process memory\n\n", title);
  out += fmt::format(
      "arena: {}\nordblks: {}\nsmblks: {}\nhblks: {}\nhblkhd: {}\nusmblks: {}\nfsmblks: {}\n"
      "uordblks (in use): {}\nfordblks (free): {}\nkeepcost: {}\n\n",
      mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.usmblks, mi.fsmblks, mi.uordblks, mi.fordblks,
      mi.keepcost);
  // The prefixes pick lines such as VmRSS and RssAnon out of the status file. getline strips the
  // newline, so it is put back; an unreadable file leaves just the malloc part.
  std::istringstream status(ReadAll("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) out += line + "\n";
  return out;
}

web::Task<void> indexStep(web::Context& c) {
  // The links are relative and need the trailing slash of /debug/pprof/: without it, "heap" would
  // resolve to /debug/heap.
  static constexpr std::string_view kPage = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>/debug/pprof/</p>
<ul>
<li><a href="allocs">allocs</a>: memory statistics (malloc and process)</li>
<li><a href="block">block</a>: not collected</li>
<li><a href="cmdline">cmdline</a>: the command line of this process</li>
<li><a href="heap">heap</a>: memory statistics (malloc and process)</li>
<li><a href="mutex">mutex</a>: not collected</li>
<li><a href="profile">profile</a>: CPU profile (gperftools format); ?seconds=N, default 30</li>
<li><a href="symbol">symbol</a>: address to symbol lookup (GET query or POST body, addresses joined by +)</li>
<li><a href="threadcreate">threadcreate</a>: threads of the process</li>
<li><a href="threads">threads</a>: threads of the process with names and states</li>
<li><a href="trace">trace</a>: thread states sampled every 10ms; ?seconds=N, default 1</li>
</ul>
</body>
</html>
)";
  c.Data(200, "text/html; charset=utf-8", std::string(kPage));
  co_return;
}

web::Task<void> cmdlineStep(web::Context& c) {
  std::string cmd = ReadAll("/proc/self/cmdline");
  // The kernel ends each argument with a NUL. The last one is dropped here; those between
  // arguments stay in the body.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  Text(c, 200, std::move(cmd));
  co_return;
}

// The wait runs in RunBlocking, so the coroutine is suspended while a pool thread sleeps. The
// lambda works on this frame's locals by reference and leaves either data or failure for the code
// after co_await.
web::Task<void> profileStep(web::Context& c) {
  auto secs = Seconds(c, 30, kMaxProfileSeconds);
  if (!secs) {
    Text(c, 400, fmt::format("invalid seconds: want a whole number from 1 to {}\n", kMaxProfileSeconds));
    co_return;
  }
  std::string data, failure;
  co_await async::RunBlocking([&] {
    // mkstemp writes the chosen name over the X's, so this must be a writable array. The
    // descriptor is closed at once because ProfilerStart opens the file by name, and the file is
    // removed whether or not profiling started.
    char path[] = "/tmp/orvex-cpu-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
      failure = "Could not enable CPU profiling: cannot create a temporary file\n";
      return;
    }
    ::close(fd);
    // gperftools runs one profile per process, so ProfilerStart returns zero while another is
    // active and the request ends in a 500.
    if (!ProfilerStart(path)) {
      failure = "Could not enable CPU profiling: the profiler is already running\n";
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(*secs));
      // Stopping flushes and closes the file, so it has to come before the read; otherwise samples
      // would be missing.
      ProfilerStop();
      data = ReadAll(path);
    }
    ::unlink(path);
  });
  if (!failure.empty()) {
    Text(c, 500, std::move(failure));
    co_return;
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Data(200, "application/octet-stream", std::move(data));
}

std::string Demangle(const char* name) {
  int status = 0;
  // The result is allocated with malloc, hence std::free below. Plain C names such as getenv do
  // not demangle and are returned unchanged.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// Addresses (hex, "0x" optional) joined by "+" or white space; unreadable words are skipped.
std::string Symbolize(std::string_view input) {
  // The count is fixed; it does not follow the number of addresses asked for or found.
  std::string out = "num_symbols: 1\n";
  size_t i = 0;
  while (i < input.size()) {
    size_t j = input.find_first_of("+ \t\r\n", i);
    if (j == std::string_view::npos) j = input.size();
    std::string_view word = input.substr(i, j - i);
    // Steps over the separator. With "0x10+zz" the words start at 0 and 5; after the last one i is
    // 8, past the size of 7, and the loop ends.
    i = j + 1;
    // from_chars does not take a prefix in base 16: it would read "0x1f" as 0 and stop at the x.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    // An address outside every loaded object, or one with no symbol covering it, adds no line to
    // the answer.
    Dl_info info{};
    // dladdr only compares the address with the loaded objects' ranges; it never reads it.
    if (::dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname)
      out += fmt::format("{:#x} {}\n", addr, Demangle(info.dli_sname));
  }
  return out;
}

web::Task<void> symbolStep(web::Context& c) {
  Text(c, 200, Symbolize(c.Method() == "POST" ? c.Body() : c.RawQuery()));
  co_return;
}

web::Task<void> traceStep(web::Context& c) {
  auto secs = Seconds(c, 1, kMaxTraceSeconds);
  if (!secs) {
    Text(c, 400, fmt::format("invalid seconds: want a whole number from 1 to {}\n", kMaxTraceSeconds));
    co_return;
  }
  // Sampling holds a thread of the blocking pool that SQL and bcrypt share: one trace at a time,
  // as with CPU profiles.
  static std::atomic<bool> tracing{false};
  // exchange tests and sets in one step, so two requests arriving together cannot both find the
  // slot free. Bad seconds were refused earlier, without touching it.
  if (tracing.exchange(true)) {
    Text(c, 500, "Could not enable tracing: a trace is already running\n");
    co_return;
  }
  // Created only after the slot is won; a refused request that reached this destructor would free
  // the slot of the running trace. As a destructor it also runs when an exception leaves the
  // coroutine.
  struct Release {
    ~Release() { tracing = false; }
  } release;
  std::string report;
  co_await async::RunBlocking([&] {
    struct Row {
      std::string name;
      std::map<char, int> states;
    };
    // Keyed by numeric id, so the report comes out in id order. Threads that end during the trace
    // keep their row, with fewer samples.
    std::map<long long, Row> rows;
    int samples = 0;
    auto next = std::chrono::steady_clock::now();
    const auto until = next + std::chrono::seconds(*secs);
    // The loop follows the schedule, not the clock: one second is 100 samples, at 0, 10, ... 990
    // ms. If sampling is slower than the interval, the trace takes longer instead of losing
    // samples.
    while (next < until) {
      for (auto& t : Threads()) {
        Row& r = rows[std::stoll(t.tid)];
        r.name = t.name;
        ++r.states[t.state];
      }
      ++samples;
      // Adding to the previous deadline keeps small delays from piling up; a deadline already past
      // makes sleep_until return at once.
      next += kTraceInterval;
      std::this_thread::sleep_until(next);
    }
    report = fmt::format("thread states: {} samples every {}ms over {}s\n\ntid\tname\tsamples by state\n", samples,
                         kTraceInterval.count(), *secs);
    for (const auto& [tid, r] : rows) {
      report += fmt::format("{}\t{}\t", tid, r.name);
      bool first = true;
      // The map orders by state letter, so a row reads like "running=2 sleeping=98", and its
      // counts add up to the samples in which the thread was seen.
      for (const auto& [s, n] : r.states) {
        report += fmt::format("{}{}={}", first ? "" : " ", StateName(s), n);
        first = false;
      }
      report += '\n';
    }
  });
  Text(c, 200, std::move(report));
}

web::Task<void> heapStep(web::Context& c) {
  Text(c, 200, MemoryReport("heap"));
  co_return;
}

web::Task<void> allocsStep(web::Context& c) {
  Text(c, 200, MemoryReport("allocs"));
  co_return;
}

web::Task<void> blockStep(web::Context& c) {
  Text(c, 200, "block: blocking events are not collected by this server\n");
  co_return;
}

web::Task<void> mutexStep(web::Context& c) {
  Text(c, 200, "mutex: lock contention is not collected by this server\n");
  co_return;
}

web::Task<void> threadsStep(web::Context& c) {
  Text(c, 200, ThreadList());
  co_return;
}

}  // namespace

// Paths are relative to the group's prefix, and access is up to the caller. symbol takes both
// methods through one handler, and threadcreate and threads show the same list.
void RegisterPprof(web::RouterGroup& g) {
  g.GET("/", indexStep, "pprof.Index");
  g.GET("/cmdline", cmdlineStep, "pprof.Cmdline");
  g.GET("/profile", profileStep, "pprof.Profile");
  g.POST("/symbol", symbolStep, "pprof.Symbol");
  g.GET("/symbol", symbolStep, "pprof.Symbol");
  g.GET("/trace", traceStep, "pprof.Trace");
  g.GET("/allocs", allocsStep, "pprof.Allocs");
  g.GET("/block", blockStep, "pprof.Block");
  g.GET("/heap", heapStep, "pprof.Heap");
  g.GET("/mutex", mutexStep, "pprof.Mutex");
  g.GET("/threadcreate", threadsStep, "pprof.Threadcreate");
  g.GET("/threads", threadsStep, "pprof.Threads");
}

}  // namespace orvex::handler
