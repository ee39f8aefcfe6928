/*
 * Keeps the server's counters, gauges and histograms in one Prometheus registry and writes them
 * out as text on demand. The constructor registers the metrics and keeps references into the
 * registry; answered, refused and reloaded then pick a series by its labels and add to it. Figures
 * counted elsewhere, such as open connections, dropped log lines and CPU time, are brought in by
 * text at each scrape. There one lock covers both setting and collecting, and the totals last seen
 * turn running counts into steps for counters that can only rise.
 */
#include "serve/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/text_serializer.h>

namespace serve {
namespace {

namespace pm = prometheus;

// From half a millisecond (a cached page file) to the request time (10 s).
const pm::Histogram::BucketBoundaries& duration_buckets() {
    // Upper bounds in seconds, which must stay in rising order; a longer time counts only in the
    // +Inf bucket the library adds. An answer after 0.003 s falls in the bucket up to 0.005.
    static const pm::Histogram::BucketBoundaries b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
    return b;
}

// Indexed by the value of Refusal, so the order and number here must follow that enum, or refused
// would count under a wrong reason.
constexpr std::array<const char*, 5> refusal_names{"per_peer", "connections", "request_time", "lifetime",
                                                   "pool_full"};

// The process's own figures as /proc and the system calls give them now; a figure that cannot be read is 0.
struct Process {
    double cpu_seconds = 0, resident_bytes = 0, virtual_bytes = 0, open_fds = 0, max_fds = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

Process process_now() {
    Process p;
    rusage used{};
    if (::getrusage(RUSAGE_SELF, &used) == 0) p.cpu_seconds = seconds_of(used.ru_utime) + seconds_of(used.ru_stime);
    const auto page_bytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
    double pages = 0, resident_pages = 0;
    // Both figures are in pages: 1000 pages of 4096 bytes are 4096000 bytes.
    if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident_pages) {
        p.virtual_bytes = pages * page_bytes;
        p.resident_bytes = resident_pages * page_bytes;
    }
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        int n = 0;
        while (const dirent* e = ::readdir(fds))
            if (e->d_name[0] != '.') ++n;
        ::closedir(fds);
        p.open_fds = n - 1;  // less the one reading the folder
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) p.max_fds = static_cast<double>(files.rlim_cur);
    return p;
}

// Seconds since 1970 at which this process started: its start in clock ticks after boot (/proc/self/stat,
// field 22), on the clock that counts from boot; 0 when unknown.
double start_time_seconds() {
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The program's name, field 2, stands in parentheses and may itself hold blanks or
    // parentheses, so only the last one marks its end.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(name_end + 2));  // from field 3, the state
    std::string field;
    // Reads fields 3 to 21 and drops them, which leaves field 22 next in the stream; if the line
    // is short, the read of ticks fails and the result is 0.
    for (int k = 3; k < 22 && fields >> field;) ++k;
    double ticks = 0;
    if (!(fields >> ticks)) return 0;
    timespec now{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return 0;
    const auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
    // Now less the time since boot is the moment of boot, and the ticks lead from there to the
    // start. With now 1000000, 5000 s since boot and 200000 ticks at 100 a second: 1000000 - 5000
    // + 2000 = 997000.
    return seconds(now) - seconds(since_boot) + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pm::Gauge& gauge(pm::Registry& registry, const std::string& name, const std::string& help) {
    return pm::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// registry_ is declared first in the class and so is made first, as the other initialisers
// register with it. Metrics without labels show at 0 from the start; requests and durations have
// no series until the first answer.
Metrics::Metrics(std::string_view version)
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
                   .Add({})),
      cpu_seconds_(pm::BuildCounter()
                       .Name("process_cpu_seconds_total")
                       .Help("Total user and system CPU time spent in seconds.")
                       .Register(*registry_)
                       .Add({})),
      resident_bytes_(gauge(*registry_, "process_resident_memory_bytes", "Resident memory size in bytes.")),
      virtual_bytes_(gauge(*registry_, "process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      open_fds_(gauge(*registry_, "process_open_fds", "Number of open file descriptors.")),
      max_fds_(gauge(*registry_, "process_max_fds", "Maximum number of open file descriptors.")) {
    gauge(*registry_, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
        .Set(start_time_seconds());
    pm::BuildGauge()
        .Name("velmora_build_info")
        .Help("The version of velmora-serve, as the label says; always 1")
        .Register(*registry_)
        .Add({{"version", std::string(version)}})
        .Set(1);
    // Every reason shows, at 0 until it happens.
    for (const char* reason : refusal_names) refusals_.Add({{"reason", reason}});
    // These words must match those reloaded uses, or its counts would go to new series beside the
    // zeros.
    for (const char* result : {"taken", "failed"}) reloads_.Add({{"result", result}});
}

void Metrics::answered(std::string_view route, int status, std::chrono::duration<double> took_seconds) {
    const std::string r(route);
    // Add returns the series already there for the same labels, or makes it. Each new route or
    // code leaves a lasting series, so route must come from a small fixed set, not from raw
    // request paths.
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
        // Calls may arrive out of order, so the larger count is kept. After 10 and 15, a late 12
        // adds nothing; storing 12 would make the next 15 add 3 a second time.
        dropped_seen_ = std::max(dropped_seen_, dropped_log_lines);
        const Process now = process_now();
        if (now.cpu_seconds > cpu_seen_) cpu_seconds_.Increment(now.cpu_seconds - cpu_seen_);
        cpu_seen_ = std::max(cpu_seen_, now.cpu_seconds);
        resident_bytes_.Set(now.resident_bytes);
        virtual_bytes_.Set(now.virtual_bytes);
        open_fds_.Set(now.open_fds);
        max_fds_.Set(now.max_fds);
        // Collect copies the values while the lock is held, so another scrape cannot change the
        // gauges in between; the text is then written without the lock.
        families = registry_->Collect();
    }
    std::ostringstream out;
    pm::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace serve
