#pragma once
// Counts of the answered requests for the metrics page: by route and status, their durations
// as histograms by route, and the bytes sent. Recording is lock-free: each thread counts into a
// shard of its own (made the first time it records), and a scrape sums the shards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

class RequestMetrics {
 public:
  // routes: the route table's patterns; one ending in "/" (other than "/") covers the paths
  // under it. Paths no pattern names count as route "other".
  explicit RequestMetrics(std::vector<std::string> routes);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // The route label's index for path (see label()).
  size_t route_of(std::string_view path) const;
  const std::string& label(size_t route) const { return labels_[route]; }

  // One answered request. Status codes outside 100..599 count as 500.
  void record(size_t route, int status, uint64_t bytes, std::chrono::nanoseconds took);

  // Appends the counters in the Prometheus text format: members_http_requests_total{route,code},
  // members_http_request_duration_seconds{route} (histogram) and
  // members_http_response_bytes_total{route}.
  void write(std::string& out) const;

 private:
  static constexpr size_t kCodes = 500;  // 100..599
  static constexpr size_t kBuckets = 12;
  struct Route {
    std::atomic<uint64_t> codes[kCodes] = {};
    std::atomic<uint64_t> buckets[kBuckets] = {};  // not cumulative; the last is +Inf
    std::atomic<uint64_t> micros{0};
    std::atomic<uint64_t> bytes{0};
  };
  struct Shard {
    explicit Shard(size_t route_count) : routes(route_count) {}
    std::deque<Route> routes;
  };
  Shard& shard();

  std::vector<std::string> labels_;  // the patterns, then "other"
  mutable std::mutex mu_;            // guards shards_ (a thread's first record, a scrape)
  std::vector<std::unique_ptr<Shard>> shards_;
};

// Appends the metrics every process has: its version, resident memory and start time
// (members_build_info, process_resident_memory_bytes, process_start_time_seconds).
void write_process_metrics(std::string& out);

}  // namespace ops
