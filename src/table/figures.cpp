// One point's output row: the figures of the sheet and the summary as
// doubles, the status, and their texts.
#include <charconv>

#include "table/table.hpp"

namespace batch {
namespace {

std::string format_integer(std::int32_t v) { return std::to_string(v); }

}  // namespace

// Does not look at r.end: output_row calls it only for a complete result. The height, its sd and n
// are taken from the answers, the rest from the result.
Figures figures(const engine::Result& r, const engine::Answers& a) {
    const geodesy::Synthesis& g = r.gravity.synthesis;
    Figures f;
    f.phi = r.point.phi;
    f.lab = r.point.lab;
    f.h = a.hnap;
    f.sd_h = a.sh;
    f.n = a.nsupa;
    f.support_points = r.search.nsup;
    f.anomaly = r.solution.zo;
    f.sd_anomaly = r.solution.so;
    f.normal_gravity = g.gamma;
    f.height_correction = r.gravity.height_correction;
    f.sd_height = g.sh;
    f.g = g.zw;
    f.sd_g = g.st;
    f.g_ms2 = engine::g_ms2(r.gravity);
    f.two_sd_ms2 = engine::two_sd_ms2(r.gravity);
    f.nearest_station = std::string(engine::nearest_code(r));
    // engine::km gives kilometres, so 1.25 becomes 1250 metres.
    f.nearest_distance = engine::km(r.search.psimin) * 1000;
    return f;
}

std::string status(engine::End end) {
    if (end == engine::End::complete) return "ok";
    const std::string_view m = engine::message(end);
    const std::size_t b = m.find_first_not_of(' ');
    // Cuts the blanks at both ends: for "  AB " b is 2 and the last non-blank is at 3, so 3 - 2 +
    // 1 = 2 characters stay. The message must hold a non-blank character, or substr throws.
    return std::string(m.substr(b, m.find_last_not_of(' ') - b + 1));
}

std::string format_number(double v) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back to the same double,
    // whatever the locale: at most 24 characters, so buf cannot run out. It writes no terminating
    // null, hence the length from res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::array<std::string, 19> output_row(std::string_view id, const engine::Result& r, const engine::Answers& a) {
    if (r.end != engine::End::complete) return output_row(id, status(r.end));
    const Figures f = figures(r, a);
    // The order here is the column order. A text left out would still compile, shift the later
    // ones and leave the last column empty.
    return {std::string(id),
            "ok",
            format_number(f.phi),
            format_number(f.lab),
            format_number(f.h),
            format_number(f.sd_h),
            format_integer(f.n),
            format_integer(f.support_points),
            format_number(f.anomaly),
            format_number(f.sd_anomaly),
            format_number(f.normal_gravity),
            format_number(f.height_correction),
            format_number(f.sd_height),
            format_number(f.g),
            format_number(f.sd_g),
            format_number(f.g_ms2),
            format_number(f.two_sd_ms2),
            f.nearest_station,
            format_number(f.nearest_distance)};
}

std::array<std::string, 19> output_row(std::string_view id, std::string_view status) {
    // The 17 columns after the status stay empty, so a failed row is as wide as a computed one.
    std::array<std::string, 19> row;
    row[0] = id;
    row[1] = status;
    return row;
}

}  // namespace batch
