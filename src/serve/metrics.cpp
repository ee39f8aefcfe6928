#include "serve/metrics.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

#include <prometheus/text_serializer.h>

namespace serve {
namespace {

namespace pm = prometheus;

// From half a millisecond (a cached page file) to the request time (10 s).
const pm::Histogram::BucketBoundaries& duration_buckets() {
    static const pm::Histogram::BucketBoundaries b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
    return b;
}

constexpr std::array<const char*, 5> refusal_names{"per_peer", "connections", "request_time", "lifetime",
                                                   "pool_full"};

}  // namespace

Metrics::Metrics()
    : registry_(std::make_shared<pm::Registry>()),
      requests_(pm::BuildCounter()
                    .Name("velmora_requests_total")
                    .Help("Requests answered, by route and status code")
                    .Register(*registry_)),
      durations_(pm::BuildHistogram()
                     .Name("velmora_request_duration_seconds")
                     .Help("Time from a request's first byte to its answer, by route")
                     .Register(*registry_)),
      refusals_(pm::BuildCounter()
                    .Name("velmora_refusals_total")
                    .Help("Connections and requests turned away by the server's limits, by reason")
                    .Register(*registry_)),
      reloads_(pm::BuildCounter()
                   .Name("velmora_station_reloads_total")
                   .Help("Reloads of the station file on SIGHUP, by result: taken, or failed and the old set kept")
                   .Register(*registry_)),
      open_(pm::BuildGauge()
                .Name("velmora_connections_open")
                .Help("Connections open now")
                .Register(*registry_)
                .Add({})),
      waiting_(pm::BuildGauge()
                   .Name("velmora_requests_waiting")
                   .Help("Complete requests waiting for a computing thread")
                   .Register(*registry_)
                   .Add({})),
      dropped_(pm::BuildCounter()
                   .Name("velmora_access_log_lines_dropped_total")
                   .Help("Access-log lines lost at a full queue or a failed write")
                   .Register(*registry_)
                   .Add({})) {
    // Every reason shows, at 0 until it happens.
    for (const char* reason : refusal_names) refusals_.Add({{"reason", reason}});
    for (const char* result : {"taken", "failed"}) reloads_.Add({{"result", result}});
}

void Metrics::answered(std::string_view route, int status, std::chrono::duration<double> took_seconds) {
    const std::string r(route);
    requests_.Add({{"route", r}, {"code", std::to_string(status)}}).Increment();
    durations_.Add({{"route", r}}, duration_buckets()).Observe(took_seconds.count());
}

void Metrics::refused(Refusal why) {
    refusals_.Add({{"reason", refusal_names[static_cast<std::size_t>(why)]}}).Increment();
}

void Metrics::reloaded(bool taken) { reloads_.Add({{"result", taken ? "taken" : "failed"}}).Increment(); }

std::string Metrics::text(std::size_t open_connections, std::size_t waiting_requests,
                          std::uint64_t dropped_log_lines) {
    std::vector<pm::MetricFamily> families;
    {
        const std::lock_guard lock(scraping_);
        open_.Set(static_cast<double>(open_connections));
        waiting_.Set(static_cast<double>(waiting_requests));
        // The log counts on its own; the counter takes what it added since.
        if (dropped_log_lines > dropped_seen_) dropped_.Increment(static_cast<double>(dropped_log_lines - dropped_seen_));
        dropped_seen_ = std::max(dropped_seen_, dropped_log_lines);
        families = registry_->Collect();
    }
    std::ostringstream out;
    pm::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace serve
