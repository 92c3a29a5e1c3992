/*
 * Turns the kernel's text under /proc into six process metrics. A scrape runs the collector, which
 * calls ReadProcessFigures once; that joins the boot time from /proc/stat with the process's own
 * stat line, lets ParseProcStat do the arithmetic, then adds the descriptor count and limit.
 * ParseProcStat touches no file, so it can be tested on fixed text. An unreadable stat file or a
 * malformed field comes back as nullopt rather than as zeros.
 */
#include "pkg/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvex::metrics {

namespace {

std::optional<std::string> ReadText(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "btime N" of /proc/stat: the boot time in seconds since the epoch.
std::optional<int64_t> BootTime() {
  auto text = ReadText("/proc/stat");
  if (!text) return std::nullopt;
  // The newline in the search text ties the match to the start of a line; the 7 below skips it,
  // the word and the space.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const char* p = text->data() + at + 7;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p, text->data() + text->size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Gives -1 when the directory can't be opened. Names starting with a dot are skipped, which drops
// the . and .. entries.
int64_t OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                            int64_t boot_time) {
  // The command name may itself hold parentheses, so only the last one surely ends it: "(a) b (c
  // d) S" must resume at S.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  // Fields from the third on (state, ppid, ...), so fields[i] is field i + 3 of proc(5).
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
  }
  // Field 14 is fields[11]. The whole token must be a number that fits int64_t; partly numeric
  // text is refused.
  auto field = [&](size_t n, int64_t& out) {  // n: the field's number in proc(5)
    if (n < 3 || n - 3 >= fields.size()) return false;
    std::string_view f = fields[n - 3];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && end == f.data() + f.size();
  };
  int64_t utime, stime, start, vsize, rss;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) || !field(24, rss))
    return std::nullopt;
  ProcessFigures f;
  f.cpu_seconds = double(utime + stime) / double(ticks_per_second);
  // The start is in ticks since boot: 1000 ticks at 100 a second put it 10 s after boot_time.
  f.start_time_seconds = double(boot_time) + double(start) / double(ticks_per_second);
  f.virtual_bytes = vsize;
  f.resident_bytes = rss * page_size;
  return f;
}

std::optional<ProcessFigures> ReadProcessFigures() {
  auto stat = ReadText("/proc/self/stat");
  auto boot = BootTime();
  if (!stat || !boot) return std::nullopt;
  // sysconf returns -1 on failure; for the tick rate, ParseProcStat turns that into nullopt.
  auto f = ParseProcStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), *boot);
  if (!f) return std::nullopt;
  f->open_fds = OpenDescriptors();
  rlimit lim{};
  // No limit is reported as -1; if getrlimit fails, max_fds keeps its 0.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) f->max_fds = lim.rlim_cur == RLIM_INFINITY ? -1 : int64_t(lim.rlim_cur);
  return f;
}

void AddProcessCollector(Registry& r) {
  r.AddCollector(
      {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
       "process_max_fds", "process_start_time_seconds"},
      [](Writer& w) {
        // One reading serves all six families, so a scrape shows figures taken together.
        auto f = ReadProcessFigures();
        if (!f) return;
        w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter);
        w.Sample("process_cpu_seconds_total", {}, f->cpu_seconds);
        w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
        w.Sample("process_resident_memory_bytes", {}, f->resident_bytes);
        w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge);
        w.Sample("process_virtual_memory_bytes", {}, f->virtual_bytes);
        w.Family("process_open_fds", "Number of open file descriptors.", Type::kGauge);
        w.Sample("process_open_fds", {}, f->open_fds);
        w.Family("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge);
        w.Sample("process_max_fds", {}, f->max_fds);
        w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::kGauge);
        w.Sample("process_start_time_seconds", {}, f->start_time_seconds);
      });
}

}  // namespace orvex::metrics
