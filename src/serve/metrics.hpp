// The counters of velmora-serve, in the Prometheus text format through
// prometheus-cpp's registry and serializer. Every call may come from any
// thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace serve {

// Why the server turned a connection or a request away.
enum class Refusal { per_peer, connections, request_time, lifetime, pool_full };

class Metrics {
public:
    // `version` goes into velmora_build_info.
    explicit Metrics(std::string_view version);

    // An answer given: `route` is the path of the resource that answered
    // ("other" for none), `took` the time from the request's first byte.
    void answered(std::string_view route, int status, std::chrono::duration<double> took_seconds);

    void refused(Refusal why);

    // A reload of the station file (SIGHUP): whether the new file was taken.
    void reloaded(bool taken);

    // The exposition text, with the gauges and the log's count as they are now.
    std::string text(std::size_t open_connections, std::size_t waiting_requests, std::uint64_t dropped_log_lines);

private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Histogram>& durations_;
    prometheus::Family<prometheus::Counter>& refusals_;
    prometheus::Family<prometheus::Counter>& reloads_;
    prometheus::Gauge& open_;
    prometheus::Gauge& waiting_;
    prometheus::Counter& dropped_;
    // The standard figures of the process (the names every Prometheus client gives them).
    prometheus::Counter& cpu_seconds_;
    prometheus::Gauge& resident_bytes_;
    prometheus::Gauge& virtual_bytes_;
    prometheus::Gauge& open_fds_;
    prometheus::Gauge& max_fds_;
    double cpu_seen_ = 0;  // the process's CPU seconds at the last scrape
    std::mutex scraping_;           // one scrape at a time sets the gauges and the log's count
    std::uint64_t dropped_seen_ = 0;  // the log's count at the last scrape
};

}  // namespace serve
