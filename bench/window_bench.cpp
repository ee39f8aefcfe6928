// A station file of a million lines: reading it once into the station set, and
// one window pass over that set, against a plain read of the same file that only
// splits it into lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "stations/stations.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t nlines = 1000000;
constexpr std::int64_t kept_every = 2000;  // 500 stations kept: the pass reads the whole file
constexpr double phi = 52.1, lab = 5.4;    // the point, degrees

std::string right5(std::uint32_t v) {
    const std::string digits = std::to_string(v);
    std::string field(5, ' ');
    field.replace(5 - digits.size(), digits.size(), digits);
    return field;
}

// Stations all over the latitudes, at longitudes 3 to 4.8 (outside the window),
// except every 2000th, which lies on the point.
void write_station_file() {
    std::mt19937 engine(12345);
    const auto gen = [&engine] { return static_cast<std::uint32_t>(engine()); };
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(nlines) * 23);
    for (std::int64_t k = 0; k < nlines; ++k) {
        const bool kept = k % kept_every == 0;
        bytes += right5(kept ? 21000 : gen() % 50000);
        bytes += right5(kept ? 54000 : 30000 + gen() % 18000);
        bytes += right5(gen() % 60000);
        bytes += 'K';
        bytes += std::to_string(1000000 + gen() % 1000000).substr(1);  // six digits
        bytes += '\n';
    }
    std::FILE* f = std::fopen("velmora3.in", "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void set_per_record(benchmark::State& state) {
    state.counters["per_record"] = benchmark::Counter(static_cast<double>(nlines),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_plain_read(benchmark::State& state) {
    for (auto _ : state) {
        std::FILE* f = std::fopen("velmora3.in", "rb");
        text::Input in(f);
        std::string_view line;
        std::int64_t n = 0;
        while (in.next_line(22, line) == text::Input::Outcome::ok) n += static_cast<std::int64_t>(line.size());
        benchmark::DoNotOptimize(n);
        std::fclose(f);
    }
    set_per_record(state);
}
BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond);

void BM_read_station_set(benchmark::State& state) {
    for (auto _ : state) {
        const stations::StationSet set = stations::read_station_set("velmora3.in");
        if (set.size() != nlines) state.SkipWithError("the set does not hold every line");
        benchmark::DoNotOptimize(set);
    }
    set_per_record(state);
}
BENCHMARK(BM_read_station_set)->Unit(benchmark::kMillisecond);

// A pass on the set in memory: its cost follows the stations near the window,
// not the size of the file.
void BM_window_pass_on_set(benchmark::State& state) {
    const stations::StationSet set = stations::read_station_set("velmora3.in");
    stations::StationTable t;
    for (auto _ : state) {
        const stations::Pass p = stations::window_pass(set, phi, lab, 0.25, 0.406, t);
        if (p.end != stations::PassEnd::end_of_file || p.ninp != nlines / kept_every)
            state.SkipWithError("the pass did not keep the stations on the point");
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_window_pass_on_set)->Unit(benchmark::kMicrosecond);

// Adds to the read of the station set its CPU time as a multiple of the fastest plain read.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown = runs;
        for (Run& r : shown) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const double per_iteration = r.cpu_accumulated_time / static_cast<double>(r.iterations);
            if (r.run_name.function_name == "BM_plain_read")
                plain_ = plain_ > 0 ? std::min(plain_, per_iteration) : per_iteration;
            else if (plain_ > 0 && r.run_name.function_name == "BM_read_station_set")
                r.counters["x_plain_read"] = per_iteration / plain_;
        }
        ConsoleReporter::ReportRuns(shown);
    }

private:
    double plain_ = 0;  // CPU seconds per plain read
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path previous = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(std::random_device{}()));
    fs::create_directory(dir);
    fs::current_path(dir);
    write_station_file();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fs::current_path(previous);
    fs::remove_all(dir);
    return 0;
}
