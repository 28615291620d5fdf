/*
 * Implements the meters: lock-free counters kept as atomics in the registry's maps, and value
 * histograms whose bins are fixed decimal bounds built once. Record files each sample under the
 * value's own mutex. Reset turns the filled bins into a list of upper bounds and counts, then
 * clears them. Registry::Write drains every counter and histogram into one JSON report keyed by id
 * in sorted order. Reader and Writer wrap a stream and add each transfer to a ByteRate.
 */
#include "metric/metric.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "async/fatal.hpp"
#include "encoding/json/json.hpp"

namespace hya::metric {

namespace {

// Sub-bin bounds within a decade in steps of 0.5; the last entry, 10, is also the first bound of
// the next decade.
constexpr std::array<double, Value::kSubBins + 1> kMultiplier = {1,   1.5, 2,   2.5, 3,   3.5, 4,   4.5, 5,  5.5,
                                                                  6,   6.5, 7,   7.5, 8,   8.5, 9,   9.5, 10};

// bounds[i][j] = m[j] x 10^(i-9), computed as a product or a quotient of exact
// values so that every bound is the correctly rounded value of its decimal form.
struct Bounds {
  std::array<double, Value::kDecades> decade{};
  std::array<std::array<double, Value::kSubBins + 1>, Value::kDecades> bin{};
  Bounds() {
    for (int i = 0; i < Value::kDecades; ++i) {
      double factor = 1;
      // factor is 10^|i-9|, built by exact multiplications; decade 9 covers 1 to 10.
      for (int k = 0; k < std::abs(i - 9); ++k) factor *= 10;
      // Below decade 9 the code divides by an exact power of ten, which rounds once, rather than
      // multiplying by an inexact value such as 1e-9, which would round twice.
      for (int j = 0; j <= Value::kSubBins; ++j) bin[i][j] = i >= 9 ? kMultiplier[j] * factor : kMultiplier[j] / factor;
      decade[i] = bin[i][0];
    }
  }
};

const Bounds& Table() {
  // Built once, on first use; initialization of a function-local static is thread-safe.
  static const Bounds b;
  return b;
}

}  // namespace

// Offset by one so that bin -1 reads entry 0 of the row, the decade's lower bound.
double Value::Bound(int decade, int bin) { return Table().bin[decade][bin + 1]; }

void Value::Record(double x) {
  std::lock_guard lock(mu_);
  // NaN is counted apart and left out of both count_ and sum_.
  if (std::isnan(x)) {
    ++nan_;
    return;
  }
  ++count_;
  if (std::isinf(x)) {
    ++inf_;
  } else if (x <= 0) {
    ++zero_;
  } else if (x <= 1e-9) {
    ++one_;
  } else if (x > 1e21) {
    ++inf_;
    sum_ += x;
  } else {
    sum_ += x;
    const auto& t = Table();
    // The largest decade, then sub-bin, whose lower bound is below x.
    int i = static_cast<int>(std::lower_bound(t.decade.begin(), t.decade.end(), x) - t.decade.begin()) - 1;
    const auto& row = t.bin[i];
    // Searching without the row's last entry caps j at 17. For x = 12: decade 10 spans 10 to 100,
    // lower_bound finds 15 at index 1, so j = 0, the bin (10, 15]; x = 10 lands in decade 9 with j
    // = 17, since each bin includes its upper bound.
    int j = static_cast<int>(std::lower_bound(row.begin(), row.end() - 1, x) - row.begin()) - 1;
    // A decade's array is allocated on its first sample and kept across resets.
    if (!bin_[i]) bin_[i] = std::make_unique<std::array<std::uint64_t, kSubBins>>();
    ++(*bin_[i])[j];
  }
}

Histogram Value::Reset() {
  std::lock_guard lock(mu_);
  Histogram h;
  h.Count = count_;
  h.NaN = nan_;
  h.Sum = sum_;
  auto add = [&](double le, std::uint64_t n) {
    h.LE.push_back(le);
    h.Bin.push_back(n);
  };
  // A 0 entry appears only when something was at or below 1e-9; it holds the non-positive samples.
  if (zero_ || one_) add(0, zero_);
  // The 1e-9 entry also marks the lower edge of the first sub-bin when that bin has samples.
  if (one_ || (bin_[0] && (*bin_[0])[0])) add(1e-9, one_);
  // gap records that empty bins precede the next filled one, which then gets a count-0 entry at
  // its lower bound. Samples 12 and 14 give (10, 0), (15, 2), then +Inf.
  bool gap = false;
  const auto& t = Table();
  for (int i = 0; i < kDecades; ++i) {
    for (int j = 0; j < kSubBins; ++j) {
      std::uint64_t n = bin_[i] ? (*bin_[i])[j] : 0;
      if (n == 0) {
        gap = true;
        continue;
      }
      if (gap) add(t.bin[i][j], 0);
      add(t.bin[i][j + 1], n);
      gap = false;
    }
  }
  // The +Inf entry is always present and always last, even for an empty value.
  add(INFINITY, inf_);
  count_ = zero_ = one_ = inf_ = nan_ = 0;
  sum_ = 0;
  for (auto& d : bin_)
    if (d) d->fill(0);
  return h;
}

// Keys at even positions are skipped and only values are appended, so {"k","v"} and {"other","v"}
// give the same id.
std::string Id(std::string_view name, Tags tags) {
  std::string id(name);
  std::size_t k = 0;
  for (auto t : tags) {
    if (k++ % 2 == 1) {
      id += '/';
      id += t;
    }
  }
  // An odd count means the last key has no value.
  if (k % 2 == 1) {
    Abort("metric tag key missing value: " + std::string(tags.end()[-1]));
  }
  return id;
}

// previous_ is declared after now_, so now_ is already set when its first reading starts the first
// span.
Registry::Registry(WallClock now) : now_(std::move(now)), previous_(now_()) {}

Rate Registry::NewRate(std::string_view name, Tags tags) {
  std::string id = Id(name, tags);
  std::unique_lock lock(mu_);
  // An id seen before returns the existing counter; the unique_ptr keeps its address fixed as the
  // map grows, which the raw pointer inside Rate relies on.
  auto& slot = rates_[id];
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  return Rate(slot.get());
}

ByteRate Registry::NewByteRate(std::string_view name, Tags tags) {
  std::string base(name);
  return {NewRate(base + "/count", tags), NewRate(base + "/bytes", tags)};
}

std::pair<Error, Rate> Registry::NewError(std::string_view name, std::string message, Tags tags) {
  return {Error::New(std::move(message)), NewRate(std::string(name) + "/error", tags)};
}

Value& Registry::NewValue(std::string_view name, Tags tags) {
  std::string id = Id(name, tags);
  std::unique_lock lock(mu_);
  auto& slot = values_[id];
  if (!slot) slot = std::make_unique<Value>();
  // The reference stays valid for the registry's life for the same reason.
  return *slot;
}

// Reads the exponent from the shortest scientific text, then keeps that text or reprints in fixed
// form: 1e-9 stays "1e-09", 1.5e-4 (exponent -4) becomes "0.00015", and 950000 (exponent 5) stays
// fixed.
std::string FormatBound(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  int exp = 0;
  auto e = sci.substr(sci.find('e') + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr - buf);
}

std::string Registry::Write() {
  using namespace std::chrono;
  // One clock reading is both the report's time and the end of its span.
  const auto t = now_();
  // Members in byte order, each with its JSON text.
  std::map<std::string, std::string> metric;
  auto number = [](double d) {
    std::string s;
    json::AppendDouble(s, d);
    return s;
  };
  double span;
  {
    std::lock_guard lock(previous_mu_);
    // The span runs from the previous report, or from construction for the first one.
    span = duration<double>(t - previous_).count();
    previous_ = t;
  }
  {
    // Only a shared lock: new meters wait, but counting goes on, since exchange and Value::Reset
    // need no registry lock.
    std::shared_lock lock(mu_);
    for (auto& [id, counter] : rates_) {
      // exchange reads and zeroes in one step, so no increment is lost in between; zero counters
      // are left out.
      if (std::uint64_t n = counter->exchange(0, std::memory_order_relaxed)) metric[id] = std::to_string(n);
    }
    for (auto& [id, value] : values_) {
      Histogram h = value->Reset();
      // The id splits at its first slash, so the histogram part goes between the name and the tag
      // values: mqtt.publish/hub gives mqtt.publish/count/hub.
      auto slash = id.find('/');
      std::string_view name = std::string_view(id).substr(0, slash);
      std::string_view tail = slash == std::string::npos ? std::string_view() : std::string_view(id).substr(slash);
      if (h.Count > 0) metric[fmt::format("{}/count{}", name, tail)] = std::to_string(h.Count);
      if (h.Sum > 0) metric[fmt::format("{}/sum{}", name, tail)] = number(h.Sum);
      // Bins are written only when there were samples; an empty value writes nothing.
      if (h.Count > 0)
        for (std::size_t k = 0; k < h.LE.size(); ++k)
          metric[fmt::format("{}/bin/{}{}", name, FormatBound(h.LE[k]), tail)] = std::to_string(h.Bin[k]);
    }
  }
  std::string out = "{\n \"at\": " + std::to_string(duration_cast<seconds>(t.time_since_epoch()).count()) + ",\n";
  out += " \"metric\": {";
  bool first = true;
  for (const auto& [key, text] : metric) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::AppendString(out, key);
    out += ": " + text;
  }
  out += metric.empty() ? "},\n" : "\n },\n";
  // scrape is how long the report took, measured with a second clock reading.
  out += " \"scrape\": " + number(duration<double>(now_() - t).count()) + ",\n";
  out += " \"span\": " + number(span) + "\n}";
  return out;
}

Registry& Default() {
  // Never deleted, so Rates and Value references handed out stay valid until the process ends.
  static auto* registry = new Registry();
  return *registry;
}

Task<Result<std::size_t>> Reader::Read(asio::mutable_buffer into) {
  // A read of nothing only waits for data; it is not counted, and it is the
  // stream's own wait, with no frame of this reader's.
  if (into.size() == 0) return s_->Read(into);
  return readCounted(into);
}

Task<Result<std::size_t>> Reader::readCounted(asio::mutable_buffer into) {
  auto n = co_await s_->Read(into);
  // A failed read still counts one operation, with zero bytes.
  BR.Add(n ? *n : 0);
  co_return n;
}

Result<std::size_t> Reader::TryRead(asio::mutable_buffer into) {
  auto n = s_->TryRead(into);
  // Only reads that moved bytes are counted here.
  if (n && *n > 0) BR.Add(*n);
  return n;
}

Task<Result<std::size_t>> Writer::Write(asio::const_buffer data) {
  auto n = co_await s_->Write(data);
  BR.Add(n ? *n : 0);
  co_return n;
}

Task<Result<std::size_t>> Writer::WriteV(std::span<const asio::const_buffer> pieces) {
  auto n = co_await s_->WriteV(pieces);
  BR.Add(n ? *n : 0);
  co_return n;
}

Result<std::size_t> Writer::TryWriteV(std::span<const asio::const_buffer> pieces) {
  auto n = s_->TryWriteV(pieces);
  if (n && *n > 0) BR.Add(*n);
  return n;
}

}  // namespace hya::metric
