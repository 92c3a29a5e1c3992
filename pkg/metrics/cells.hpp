#pragma once
// Per-thread cells under the metric types. Each thread adds into its own shard (cache-line
// aligned chunks that no other thread writes), so an update takes no lock and shares no cache
// line; a scrape sums every shard. A shard outlives its thread and is handed to the next new
// thread, so totals never drop and exited threads cost nothing.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvex::metrics::detail {

inline constexpr size_t kChunkCells = 512;  // 4 KiB
inline constexpr size_t kMaxChunks = 2048;  // 1 Mi cells in all

struct alignas(64) Chunk {
  std::atomic<uint64_t> cells[kChunkCells]{};
};

struct Shard {
  // Written only by the owning thread; read by scrapes.
  std::atomic<Chunk*> chunks[kMaxChunks]{};
  std::atomic<bool> owned{true};
  Shard* next = nullptr;  // fixed once the shard is published

  Chunk* Grow(size_t chunk);
};

// The calling thread's shard, claimed on its first update.
Shard& LocalShard();

// Reserves n consecutive cells (zero in every shard); never reused.
uint64_t Allocate(size_t n);

// Sums cells [base, base + out.size()) over every shard into out (added, not assigned).
void Sum(uint64_t base, std::span<uint64_t> out);
// Same, reading each cell as the bits of a double.
void SumDoubles(uint64_t base, std::span<double> out);

inline std::atomic<uint64_t>& Cell(uint64_t cell) {
  Shard& s = LocalShard();
  size_t i = size_t(cell / kChunkCells);
  // The owner alone stores chunk pointers, so its own relaxed read sees them.
  Chunk* c = s.chunks[i].load(std::memory_order_relaxed);
  if (c == nullptr) c = s.Grow(i);
  return c->cells[cell % kChunkCells];
}

// One writer per cell at a time: a plain load and store, no read-modify-write.
inline void Add(uint64_t cell, uint64_t n) {
  std::atomic<uint64_t>& a = Cell(cell);
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline void AddDouble(uint64_t cell, double v) {
  std::atomic<uint64_t>& a = Cell(cell);
  double sum = std::bit_cast<double>(a.load(std::memory_order_relaxed)) + v;
  a.store(std::bit_cast<uint64_t>(sum), std::memory_order_relaxed);
}

}  // namespace orvex::metrics::detail
