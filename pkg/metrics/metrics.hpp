#pragma once
// Counters, gauges and histograms kept per thread and summed when scraped, and their
// Prometheus text exposition (format 0.0.4). Updates take no lock and write no cache line that
// another thread writes; only building a metric and scraping do any bookkeeping.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/metrics/cells.hpp"

namespace orvex::metrics {

// A label and every value it may take; a sample is addressed by one value index per label.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

// Monotonic count.
class Counter {
 public:
  Counter() : cell_(detail::Allocate(1)) {}
  void Inc(uint64_t n = 1) const { detail::Add(cell_, n); }
  uint64_t Value() const;

 private:
  uint64_t cell_;
};

// A value that goes up and down; the threads' changes are summed.
class Gauge {
 public:
  Gauge() : cell_(detail::Allocate(1)) {}
  void Add(int64_t d) const { detail::Add(cell_, uint64_t(d)); }
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }
  int64_t Value() const;

 private:
  uint64_t cell_;
};

// Counts of observations at or below each upper bound, and their sum.
class Histogram {
 public:
  // bounds: finite upper bounds in ascending order; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) const;

  struct Snapshot {
    std::vector<uint64_t> buckets;  // per bucket (not cumulative), +Inf last
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  friend class HistogramVec;
  Histogram(std::shared_ptr<const std::vector<double>> bounds, uint64_t base)
      : bounds_(std::move(bounds)), base_(base) {}
  size_t Bucket(double v) const;
  std::shared_ptr<const std::vector<double>> bounds_;
  uint64_t base_;  // buckets, then the sum
};

// Counters over the product of labels' value lists. Cells are allocated for every combination
// up front (memory is touched only where a thread counts).
class CounterVec {
 public:
  explicit CounterVec(std::vector<Label> labels);
  // One value index per label, in the labels' order; an index out of range is ignored.
  void Inc(std::initializer_list<size_t> index, uint64_t n = 1) const;
  // Every combination with a non-zero total: value indexes and total.
  std::vector<std::pair<std::vector<size_t>, uint64_t>> Read() const;
  const std::vector<Label>& Labels() const { return labels_; }

 private:
  std::vector<Label> labels_;
  size_t size_ = 1;
  uint64_t base_;
};

// One histogram per value of a single label.
class HistogramVec {
 public:
  HistogramVec(Label label, std::vector<double> bounds);
  void Observe(size_t index, double v) const;
  const Histogram& At(size_t index) const { return children_[index]; }
  const Label& GetLabel() const { return label_; }
  size_t Size() const { return children_.size(); }

 private:
  Label label_;
  std::vector<Histogram> children_;
};

// Upper bounds start, start·factor, … (count of them).
std::vector<double> ExponentialBounds(double start, double factor, size_t count);

enum class Type { kCounter, kGauge, kHistogram };

// Writes the text exposition: a family's HELP and TYPE lines, then its samples.
class Writer {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
  void Family(std::string_view name, std::string_view help, Type type);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket, _sum and _count lines of one histogram.
  void HistogramSamples(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                        const Histogram::Snapshot& s);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Begin(std::string_view name, const Labels& labels, std::string_view extra_name = {},
             std::string_view extra_value = {});
  std::string out_;
};

// The families a scrape writes, in the order they were added. Metric objects are handles to
// their cells, so the registry keeps copies. Invalid or repeated names are programming errors
// (std::invalid_argument).
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(std::string name, std::string help, const Counter& c);
  void Add(std::string name, std::string help, const Gauge& g);
  void Add(std::string name, std::string help, const Histogram& h);
  void Add(std::string name, std::string help, const CounterVec& v);
  void Add(std::string name, std::string help, const HistogramVec& v);
  // Figures read at scrape time (pools, the process). `names` lists the families the collector
  // writes, checked like the others; it must write exactly those.
  void AddCollector(std::vector<std::string> names, std::function<void(Writer&)> collect);

  std::string Scrape() const;

 private:
  void Claim(const std::string& name);
  std::vector<std::string> names_;
  std::vector<std::function<void(Writer&)>> parts_;
};

// Metric and label names as the exposition format allows them.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// The content type of the text exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orvex::metrics
