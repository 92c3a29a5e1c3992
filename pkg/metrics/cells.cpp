#include "pkg/metrics/cells.hpp"

#include <stdexcept>

namespace orvex::metrics::detail {

namespace {

// Every shard ever made, newest first; shards are never freed.
std::atomic<Shard*> g_shards{nullptr};
std::atomic<uint64_t> g_next_cell{0};

// Trivially constructed, so reading it on the hot path needs no initialisation guard.
thread_local Shard* t_shard = nullptr;

// Gives the shard back when its thread ends; its cells keep their values for the next owner.
struct ShardRelease {
  ~ShardRelease() {
    if (t_shard != nullptr) t_shard->owned.store(false, std::memory_order_release);
    t_shard = nullptr;
  }
};
thread_local ShardRelease t_release;

Shard* Claim() {
  for (Shard* s = g_shards.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(free, true, std::memory_order_acquire))
      return s;
  }
  auto* s = new Shard;
  Shard* head = g_shards.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_shards.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

}  // namespace

Chunk* Shard::Grow(size_t chunk) {
  auto* c = new Chunk;
  chunks[chunk].store(c, std::memory_order_release);
  return c;
}

Shard& LocalShard() {
  if (t_shard == nullptr) {
    t_shard = Claim();
    (void)&t_release;  // registers the release at thread exit
  }
  return *t_shard;
}

uint64_t Allocate(size_t n) {
  uint64_t base = g_next_cell.fetch_add(n, std::memory_order_relaxed);
  if (base + n > uint64_t(kMaxChunks) * kChunkCells) throw std::length_error("metrics: out of cells");
  return base;
}

namespace {

template <class T, class Read>
void SumCells(uint64_t base, std::span<T> out, Read read) {
  for (Shard* s = g_shards.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    size_t k = 0;
    while (k < out.size()) {
      uint64_t cell = base + k;
      size_t in_chunk = size_t(cell % kChunkCells);
      size_t n = std::min(out.size() - k, kChunkCells - in_chunk);
      if (const Chunk* c = s->chunks[cell / kChunkCells].load(std::memory_order_acquire)) {
        for (size_t j = 0; j < n; ++j) out[k + j] += read(c->cells[in_chunk + j].load(std::memory_order_relaxed));
      }
      k += n;
    }
  }
}

}  // namespace

void Sum(uint64_t base, std::span<uint64_t> out) {
  SumCells(base, out, [](uint64_t v) { return v; });
}

void SumDoubles(uint64_t base, std::span<double> out) {
  SumCells(base, out, [](uint64_t v) { return std::bit_cast<double>(v); });
}

}  // namespace orvex::metrics::detail
