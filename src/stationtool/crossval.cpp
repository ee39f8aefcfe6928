// Leave-one-out: every station predicted from the others.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/order.hpp"
#include "stationtool/stationtool.hpp"

namespace stationtool {
namespace {

// Checks each station's observed anomaly against a prediction made from the others. crossval has
// predict fill one row per station, at the station's own index, and summarise then reduces the
// rows to counts, averages and suspects. row_texts turns a row into text cells. A row whose end is
// not complete has no prediction, so both readers test end before using its numbers.
Row predict(const engine::StationSet& set, std::int32_t k, const engine::Answers& a, engine::Carry& carry) {
    const engine::Result r = engine::compute_left_out(set, k, a, carry);
    Row row;
    row.station = k;
    row.end = r.end;
    if (r.end != engine::End::complete) return row;
    row.predicted = r.solution.zo;
    row.sd_predicted = r.solution.so;
    row.residual = stations::station(set, k).anomaly - row.predicted;
    row.z = row.residual / difference_sd(row.sd_predicted);
    return row;
}

}  // namespace

// Variances add: a prediction sd of 3 with a station_sd of 4 would give 5. The result is never
// below station_sd.
double difference_sd(double sd_predicted) {
    // velmora gives the variance itself in place of an sd when it is not positive.
    const double variance = sd_predicted > 0 ? sd_predicted * sd_predicted : 0.0;
    return std::sqrt(variance + stations::station_sd * stations::station_sd);
}

std::optional<CrossVal> crossval(const engine::StationSet& set, std::int32_t n, engine::Workers& workers,
                                 const std::atomic<bool>* stop) {
    engine::Answers a;
    a.hnap = points::default_h;
    a.sh = points::default_sd_h;
    a.nsupa = n;
    CrossVal cv;
    cv.rows.resize(static_cast<std::size_t>(set.size()));
    // Along the curve, as any points: neighbours share much of their windows.
    std::vector<engine::Placed> placed(cv.rows.size());
    for (std::size_t k = 0; k < placed.size(); ++k) {
        const stations::Station s = stations::station(set, static_cast<std::int32_t>(k));
        // The index travels with the key, so the callback can fill the station's own row in
        // whatever order points are visited.
        placed[k] = {engine::curve_key(engine::degree_point(s.lat, s.lon)), k};
    }
    engine::run_along_curve(workers, placed, [&](std::size_t k, engine::Carry& carry) {
        if (outcome::stop_set(stop)) return;
        cv.rows[k] = predict(set, static_cast<std::int32_t>(k), a, carry);
    });
    // Stations skipped after a stop leave default rows, so the whole result is dropped rather than
    // summarised.
    if (outcome::stop_set(stop)) return std::nullopt;
    cv.summary = summarise(cv.rows);
    return cv;
}

// The mean, rms and shares are over predicted stations only; with none, the early return avoids
// dividing by zero.
Summary summarise(std::span<const Row> rows) {
    Summary s;
    s.stations = static_cast<std::int64_t>(rows.size());
    double sum = 0, squares = 0;
    std::int64_t one = 0, two = 0;
    std::vector<std::int32_t> done;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.end != engine::End::complete) {
            ++s.not_predicted[points::status_code(r.end)];
            continue;
        }
        // Positions in rows, not copies; the suspects are later used to index the same rows.
        done.push_back(static_cast<std::int32_t>(i));
        sum += r.residual;
        squares += r.residual * r.residual;
        // Each comparison adds 0 or 1: a |z| of 1.5 counts in two but not in one.
        one += std::fabs(r.z) <= 1;
        two += std::fabs(r.z) <= 2;
    }
    s.predicted = static_cast<std::int64_t>(done.size());
    if (s.predicted == 0) return s;
    const auto count = static_cast<double>(s.predicted);
    s.mean = sum / count;
    s.rms = std::sqrt(squares / count);
    s.within_1 = static_cast<double>(one) / count;
    s.within_2 = static_cast<double>(two) / count;
    // Largest |z| first; among equals the earlier line.
    const auto larger = [&](std::int32_t x, std::int32_t y) {
        const double zx = std::fabs(rows[static_cast<std::size_t>(x)].z), zy = std::fabs(rows[static_cast<std::size_t>(y)].z);
        return zx != zy ? zx > zy : x < y;
    };
    // With fewer predicted stations than suspect_count, all of them are kept.
    const std::size_t kept = std::min(suspect_count, done.size());
    std::partial_sort(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(kept), done.end(), larger);
    s.suspects.assign(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(kept));
    return s;
}

std::string code_text(const engine::StationSet& set, std::int32_t station) {
    const auto& c = set.code[static_cast<std::size_t>(station)];
    // The length comes from size(), not from a search for a terminating zero.
    return {c.data(), c.size()};
}

std::array<std::string, 9> row_texts(const engine::StationSet& set, const Row& row) {
    const stations::Station s = stations::station(set, row.station);
    std::array<std::string, 9> t{code_text(set, row.station), points::format_number(s.lat), points::format_number(s.lon),
                                 points::format_number(s.anomaly)};
    // The status is set before the early return, so an unpredicted station shows it with cells 4
    // to 7 empty.
    t[8] = points::status_text(points::status_code(row.end));
    if (row.end != engine::End::complete) return t;
    t[4] = points::format_number(row.predicted);
    t[5] = points::format_number(row.sd_predicted);
    t[6] = points::format_number(row.residual);
    t[7] = points::format_number(row.z);
    return t;
}

}  // namespace stationtool
