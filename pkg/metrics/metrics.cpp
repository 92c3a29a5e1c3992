/*
 * Implements counters and histograms over ranges of per-thread cells and renders them, with
 * gauges, as Prometheus text. Constructors reserve the cells, an update adds to the calling
 * thread's copy of them, and a read sums that range over the shards, so a total taken during
 * updates may miss the latest ones. The Registry captures a copy of each metric in a callback, and
 * the copy reads the same cells. Scrape runs the callbacks in registration order against one
 * Writer and returns its text.
 */
#include "pkg/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace orvex::metrics {

uint64_t Counter::Value() const {
  // Sum adds to what it is given, so the total has to start at zero.
  uint64_t v = 0;
  detail::Sum(cell_, {&v, 1});
  return v;
}

int64_t Gauge::Value() const {
  uint64_t v = 0;
  detail::Sum(cell_, {&v, 1});
  // With +5 in one shard and -7 in another the sum is 2^64 - 2, which the cast turns into -2.
  return int64_t(v);  // the threads' changes, summed modulo 2^64
}

namespace {

std::shared_ptr<const std::vector<double>> CheckedBounds(std::vector<double> bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Bucket's binary search relies on this order. Infinity is refused because the +Inf bucket is
    // implicit; an empty list passes and leaves that bucket alone.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1]))
      throw std::invalid_argument("metrics: histogram bounds must be finite and ascending");
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds) : bounds_(CheckedBounds(std::move(bounds))) {
  // One cell per bound, one for +Inf and a last one for the sum: three bounds take five cells,
  // with buckets at 0 to 3 and the sum at 4.
  base_ = detail::Allocate(bounds_->size() + 2);
}

size_t Histogram::Bucket(double v) const {
  // An upper bound is inclusive (le); NaN lands in +Inf.
  const auto& b = *bounds_;
  // Every comparison with NaN is false, so the search below would put it in the first bucket.
  if (std::isnan(v)) return b.size();
  // With bounds 1, 2, 5 the value 2 gives index 1, 2.5 gives 2, and 9 gives 3, the +Inf bucket.
  return size_t(std::lower_bound(b.begin(), b.end(), v) - b.begin());
}

void Histogram::Observe(double v) const {
  // These are two separate stores, so a Read on another thread may see one without the other.
  detail::Add(base_ + Bucket(v), 1);
  detail::AddDouble(base_ + bounds_->size() + 1, v);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.buckets.assign(bounds_->size() + 1, 0);
  detail::Sum(base_, s.buckets);
  detail::SumDoubles(base_ + bounds_->size() + 1, {&s.sum, 1});
  // The count is derived from the buckets instead of being stored, so the two agree within a
  // snapshot.
  for (uint64_t b : s.buckets) s.count += b;
  return s;
}

CounterVec::CounterVec(std::vector<Label> labels) : labels_(std::move(labels)) {
  for (const auto& l : labels_) {
    if (!ValidLabelName(l.name)) throw std::invalid_argument("metrics: invalid label name " + l.name);
    // Each combination of label values has its own cell: labels with 2 and 3 values need 6.
    size_ *= l.values.size();
  }
  base_ = detail::Allocate(size_);
}

// A wrong number of indexes, or one out of range, drops the update before any cell is touched. The
// last label varies fastest: with 2 and 3 values, {1, 2} becomes 1 * 3 + 2 = 5.
void CounterVec::Inc(std::initializer_list<size_t> index, uint64_t n) const {
  if (index.size() != labels_.size()) return;
  size_t flat = 0;
  size_t k = 0;
  for (size_t i : index) {
    size_t dim = labels_[k++].values.size();
    if (i >= dim) return;
    flat = flat * dim + i;
  }
  detail::Add(base_ + flat, n);
}

std::vector<std::pair<std::vector<size_t>, uint64_t>> CounterVec::Read() const {
  std::vector<uint64_t> totals(size_, 0);
  detail::Sum(base_, totals);
  std::vector<std::pair<std::vector<size_t>, uint64_t>> out;
  for (size_t flat = 0; flat < size_; ++flat) {
    // Combinations that were never counted produce no sample.
    if (totals[flat] == 0) continue;
    std::vector<size_t> index(labels_.size());
    size_t rest = flat;
    // Undoes Inc's flattening from the last label back: with 2 and 3 values, 5 gives 5 % 3 = 2,
    // then 5 / 3 = 1, so {1, 2}.
    for (size_t k = labels_.size(); k-- > 0;) {
      index[k] = rest % labels_[k].values.size();
      rest /= labels_[k].values.size();
    }
    out.emplace_back(std::move(index), totals[flat]);
  }
  return out;
}

HistogramVec::HistogramVec(Label label, std::vector<double> bounds) : label_(std::move(label)) {
  // "le" is taken by the bucket lines that HistogramSamples writes. Names and bounds are checked
  // before Allocate, since reserved cells are not given back.
  if (!ValidLabelName(label_.name) || label_.name == "le")
    throw std::invalid_argument("metrics: invalid label name " + label_.name);
  auto shared = CheckedBounds(std::move(bounds));
  size_t stride = shared->size() + 2;
  uint64_t base = detail::Allocate(stride * label_.values.size());
  // The children share one bounds vector and lie stride cells apart, each with its own buckets and
  // sum.
  for (size_t i = 0; i < label_.values.size(); ++i) children_.push_back(Histogram(shared, base + i * stride));
}

void HistogramVec::Observe(size_t index, double v) const {
  if (index < children_.size()) children_[index].Observe(v);
}

// Start 1, factor 2 and count 4 give 1, 2, 4, 8. For a positive start the factor must exceed 1, or
// CheckedBounds refuses the result.
std::vector<double> ExponentialBounds(double start, double factor, size_t count) {
  std::vector<double> out;
  double v = start;
  for (size_t i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // Prometheus keeps names with a leading double underscore for itself. Unlike metric names, label
  // names take no colon.
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

// A raw newline would end the line early in this line-based format. Double quotes need escaping
// just in label values, which are quoted; help text is not.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendNumber(std::string& out, double v) {
  // The format spells these NaN, +Inf and -Inf, while to_chars would write nan and inf.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

template <class I>
void AppendInteger(std::string& out, I v) {
  // The longest 64-bit integer takes 20 characters, sign included.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void Writer::Family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += TypeName(type);
  out_ += '\n';
}

// Writes everything up to the value, ending in one space on both paths, so the caller appends just
// the number and a newline. The extra pair comes after the given labels.
void Writer::Begin(std::string_view name, const Labels& labels, std::string_view extra_name,
                   std::string_view extra_value) {
  out_ += name;
  if (labels.empty() && extra_name.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view n, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += n;
    out_ += "=\"";
    AppendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [n, v] : labels) one(n, v);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out_ += "} ";
}

void Writer::Sample(std::string_view name, const Labels& labels, double value) {
  Begin(name, labels);
  AppendNumber(out_, value);
  out_ += '\n';
}

// Integers are written directly because a double cannot hold every value above 2^53.
void Writer::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Begin(name, labels);
  AppendInteger(out_, value);
  out_ += '\n';
}

void Writer::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Begin(name, labels);
  AppendInteger(out_, value);
  out_ += '\n';
}

void Writer::HistogramSamples(std::string_view name, const Labels& labels, const std::vector<double>& bounds,
                              const Histogram::Snapshot& s) {
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  std::string le;
  // Runs once more than there are bounds, for +Inf. Bucket lines are running totals: counts 2, 0,
  // 3 are written as 2, 2, 5.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < s.buckets.size() ? s.buckets[i] : 0;
    le.clear();
    if (i < bounds.size())
      AppendNumber(le, bounds[i]);
    else
      le = "+Inf";
    Begin(bucket, labels, "le", le);
    AppendInteger(out_, cumulative);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, s.sum);
  // Uses the running total, so this line equals the +Inf bucket as the format requires.
  Sample(std::string(name) + "_count", labels, cumulative);
}

// Runs before a part is stored, so a metric with a bad or duplicate name never reaches the scrape.
void Registry::Claim(const std::string& name) {
  if (!ValidMetricName(name)) throw std::invalid_argument("metrics: invalid metric name " + name);
  if (std::find(names_.begin(), names_.end(), name) != names_.end())
    throw std::invalid_argument("metrics: metric " + name + " registered twice");
  names_.push_back(name);
}

void Registry::Add(std::string name, std::string help, const Counter& c) {
  Claim(name);
  parts_.push_back([name = std::move(name), help = std::move(help), c](Writer& w) {
    w.Family(name, help, Type::kCounter);
    w.Sample(name, {}, c.Value());
  });
}

void Registry::Add(std::string name, std::string help, const Gauge& g) {
  Claim(name);
  parts_.push_back([name = std::move(name), help = std::move(help), g](Writer& w) {
    w.Family(name, help, Type::kGauge);
    w.Sample(name, {}, g.Value());
  });
}

void Registry::Add(std::string name, std::string help, const Histogram& h) {
  Claim(name);
  parts_.push_back([name = std::move(name), help = std::move(help), h](Writer& w) {
    w.Family(name, help, Type::kHistogram);
    w.HistogramSamples(name, {}, h.Bounds(), h.Read());
  });
}

void Registry::Add(std::string name, std::string help, const CounterVec& v) {
  Claim(name);
  parts_.push_back([name = std::move(name), help = std::move(help), v](Writer& w) {
    w.Family(name, help, Type::kCounter);
    const auto& labels = v.Labels();
    Writer::Labels pairs(labels.size());
    for (const auto& [index, total] : v.Read()) {
      // The vector is reused between rows; every position is overwritten before the sample is
      // written.
      for (size_t k = 0; k < labels.size(); ++k) pairs[k] = {labels[k].name, labels[k].values[index[k]]};
      w.Sample(name, pairs, total);
    }
  });
}

void Registry::Add(std::string name, std::string help, const HistogramVec& v) {
  Claim(name);
  parts_.push_back([name = std::move(name), help = std::move(help), v](Writer& w) {
    w.Family(name, help, Type::kHistogram);
    for (size_t i = 0; i < v.Size(); ++i) {
      Histogram::Snapshot s = v.At(i).Read();
      // A label value with no observations is left out, though the family header is still written.
      if (s.count == 0) continue;
      w.HistogramSamples(name, {{v.GetLabel().name, v.GetLabel().values[i]}}, v.At(i).Bounds(), s);
    }
  });
}

// The callback writes its own families, so their names are claimed here to catch clashes with
// other metrics.
void Registry::AddCollector(std::vector<std::string> names, std::function<void(Writer&)> collect) {
  for (const auto& n : names) Claim(n);
  parts_.push_back(std::move(collect));
}

// No lock is taken here or when adding, so registration has to finish before another thread
// scrapes.
std::string Registry::Scrape() const {
  Writer w;
  for (const auto& part : parts_) part(w);
  return w.Take();
}

}  // namespace orvex::metrics
