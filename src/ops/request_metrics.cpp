/*
 * route_of maps a path to a label index, and record adds one request to the calling thread's shard
 * using relaxed atomics. write sums all shards under the mutex and prints the totals. The last
 * label is "other", which takes unmatched paths and out-of-range indexes. write_process_metrics
 * adds gauges read from /proc.
 */
#include "ops/request_metrics.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/metrics_text.h"

namespace ops {

namespace {

// These are the upper bounds in seconds of the first eleven buckets. The twelfth bucket holds
// anything slower.
constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

RequestMetrics::RequestMetrics(std::vector<std::string> routes) : labels_(std::move(routes)) {
  labels_.push_back("other");
}

// The longest match wins. With "/api/" and "/api/users", the path "/api/users" picks the latter
// and "/api/x" picks "/api/". The path "/api" matches neither, and "/" matches only itself.
size_t RequestMetrics::route_of(std::string_view path) const {
  size_t best = labels_.size() - 1;
  size_t best_len = 0;
  for (size_t i = 0; i + 1 < labels_.size(); ++i) {
    const std::string& p = labels_[i];
    bool subtree = p.size() > 1 && p.back() == '/';
    bool match = subtree ? path.substr(0, p.size()) == p : path == p;
    if (match && p.size() > best_len) {
      best = i;
      best_len = p.size();
    }
  }
  return best;
}

RequestMetrics::Shard& RequestMetrics::shard() {
  // One shard per thread and metrics object; the common case touches no lock.
  struct Cached {
    const RequestMetrics* owner = nullptr;
    Shard* shard = nullptr;
  };
  thread_local Cached cached;
  // The thread_local cache remembers only the last object this thread recorded into. On a miss, a
  // new shard is made under the lock, and its unique_ptr keeps its address fixed.
  if (cached.owner == this) return *cached.shard;
  std::lock_guard lock(mu_);
  shards_.push_back(std::make_unique<Shard>(labels_.size()));
  cached = {this, shards_.back().get()};
  return *cached.shard;
}

void RequestMetrics::record(size_t route, int status, uint64_t bytes, std::chrono::nanoseconds took) {
  if (route >= labels_.size()) route = labels_.size() - 1;
  if (status < 100 || status > 599) status = 500;
  Route& r = shard().routes[route];
  // Each counter stands alone, so a scrape may see a request's status code counted before its
  // duration.
  const auto relaxed = std::memory_order_relaxed;
  r.codes[status - 100].fetch_add(1, relaxed);
  double seconds = std::chrono::duration<double>(took).count();
  size_t b = 0;
  while (b < kBuckets - 1 && seconds > kBounds[b]) ++b;
  r.buckets[b].fetch_add(1, relaxed);
  r.micros.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                     relaxed);
  r.bytes.fetch_add(bytes, relaxed);
}

void RequestMetrics::write(std::string& out) const {
  const auto relaxed = std::memory_order_relaxed;
  struct Sum {
    std::vector<uint64_t> codes = std::vector<uint64_t>(kCodes);
    std::vector<uint64_t> buckets = std::vector<uint64_t>(kBuckets);
    uint64_t micros = 0, bytes = 0;
  };
  std::vector<Sum> sums(labels_.size());
  {
    std::lock_guard lock(mu_);
    for (const auto& s : shards_) {
      for (size_t i = 0; i < labels_.size(); ++i) {
        const Route& r = s->routes[i];
        for (size_t c = 0; c < kCodes; ++c) sums[i].codes[c] += r.codes[c].load(relaxed);
        for (size_t b = 0; b < kBuckets; ++b) sums[i].buckets[b] += r.buckets[b].load(relaxed);
        sums[i].micros += r.micros.load(relaxed);
        sums[i].bytes += r.bytes.load(relaxed);
      }
    }
  }
  using base::metric_family;
  using base::metric_sample;
  metric_family(out, "members_http_requests_total", "counter", "Requests answered, by route and status code.");
  // Only status codes seen at least once are written. The histogram and byte lines are written for
  // every route.
  for (size_t i = 0; i < labels_.size(); ++i)
    for (size_t c = 0; c < kCodes; ++c)
      if (sums[i].codes[c] != 0)
        metric_sample(out, "members_http_requests_total", {{"route", labels_[i]}, {"code", std::to_string(c + 100)}},
                      sums[i].codes[c]);
  metric_family(out, "members_http_request_duration_seconds", "histogram",
                "Time from a request's arrival at the handler to its answer.");
  for (size_t i = 0; i < labels_.size(); ++i) {
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      cumulative += sums[i].buckets[b];
      // Buckets are stored separately and summed here into cumulative counts. The last cumulative
      // value is the count.
      std::string le = b + 1 < kBuckets ? base::metric_number(kBounds[b]) : "+Inf";
      metric_sample(out, "members_http_request_duration_seconds_bucket", {{"route", labels_[i]}, {"le", le}}, cumulative);
    }
    metric_sample(out, "members_http_request_duration_seconds_sum", {{"route", labels_[i]}},
                  static_cast<double>(sums[i].micros) / 1e6);
    metric_sample(out, "members_http_request_duration_seconds_count", {{"route", labels_[i]}}, cumulative);
  }
  metric_family(out, "members_http_response_bytes_total", "counter", "Body bytes of the answers, by route.");
  for (size_t i = 0; i < labels_.size(); ++i)
    metric_sample(out, "members_http_response_bytes_total", {{"route", labels_[i]}}, sums[i].bytes);
}

void write_process_metrics(std::string& out) {
  base::metric_family(out, "members_build_info", "gauge", "The version of the running server.");
  base::metric_sample(out, "members_build_info", {{"version", MEMBERS_VERSION}}, 1);
  long page = ::sysconf(_SC_PAGESIZE);
  unsigned long size = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  // statm gives sizes in pages. If the file cannot be read, both sizes stay 0.
  statm >> size >> resident;
  base::metric_family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  base::metric_sample(out, "process_resident_memory_bytes", {}, resident * static_cast<unsigned long>(page));
  base::metric_family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  base::metric_sample(out, "process_virtual_memory_bytes", {}, size * static_cast<unsigned long>(page));
  // The start time: field 22 of /proc/self/stat, in clock ticks after boot.
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The name in field 2 is in parentheses and may contain spaces, so parsing starts two characters
  // after the last ')', which is field 3.
  size_t close = stat.rfind(')');
  double start = 0;
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) start = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  double boot = 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string line; std::getline(proc_stat, line);)
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  base::metric_family(out, "process_start_time_seconds", "gauge",
                      "Start time of the process since the Unix epoch in seconds.");
  // A start of 12,345 ticks at 100 ticks per second with a btime of 1,000 gives 1,123.45.
  base::metric_sample(out, "process_start_time_seconds", {}, boot + start);
}

}  // namespace ops
