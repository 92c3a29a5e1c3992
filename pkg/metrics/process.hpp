#pragma once
// Figures of the running process read from /proc when scraped.
#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/metrics/metrics.hpp"

namespace orvex::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;  // user + system
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;            // the soft limit
  double start_time_seconds = 0;  // since the Unix epoch
};

// nullopt when /proc can't be read.
std::optional<ProcessFigures> ReadProcessFigures();

// Parses the text of /proc/<pid>/stat (fields after the command name, which may hold spaces
// and parentheses) with the clock tick rate, the page size and the boot time of /proc/stat.
std::optional<ProcessFigures> ParseProcStat(std::string_view stat, long ticks_per_second, long page_size,
                                            int64_t boot_time);

// Adds the process_* families: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds.
void AddProcessCollector(Registry& r);

}  // namespace orvex::metrics
