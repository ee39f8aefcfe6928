// The station file read once into the station set, and the grid over the set.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "geodesy/geodesy.hpp"
#include "stations/pass.hpp"
#include "stations/stations.hpp"
#include "text/text.hpp"

namespace stations {
namespace {

constexpr std::size_t record_width = 22;  // I5 I5 I5 A7; the rest of a line is never read

// The integer codes of a record; a field of five columns holds at most 99999 in
// magnitude, so no sum or difference below overflows.
struct Codes {
    std::int32_t iy = 0;  // latitude - 50, 0.0001 degree
    std::int32_t ix = 0;  // longitude, 0.0001 degree
    std::int32_t iz = 0;  // anomaly + 30, 0.001 mGal
};

// The three integer fields; false when one is unreadable. `c` is left at the code field.
bool read_codes(text::Columns& c, Codes& k) {
    return c.integer(5, k.iy) && c.integer(5, k.ix) && c.integer(5, k.iz);
}

// The codes and the code field of a record; false when it is unreadable. A full
// record of blanks and digits, the usual form, takes the short road.
bool decode_codes(std::string_view record, Codes& k, std::array<char, 7>& code) {
    using text::detail::blanks_then_digits;
    if (record.size() == record_width && blanks_then_digits(record, 0, 5, k.iy) &&
        blanks_then_digits(record, 5, 5, k.ix) && blanks_then_digits(record, 10, 5, k.iz)) {
        std::copy_n(record.begin() + 15, 7, code.begin());
        return true;
    }
    text::Columns c(record);
    if (!read_codes(c, k)) return false;
    c.chars(7, code);
    return true;
}

// A station into table entry `slot`, with the place of the station when known.
void put(const Codes& k, const std::array<char, 7>& code, const geodesy::Place* known, std::int32_t slot,
         StationTable& t) {
    const auto e = static_cast<std::size_t>(slot);
    // Built whole and stored at once: eight bytes, not a call to copy seven.
    t.stat[e] = {'0', code[0], code[1], code[2], code[3], code[4], code[5], code[6]};
    t.yi[e] = latitude(k.iy);
    t.xi[e] = longitude(k.ix);
    t.zi[e] = anomaly(k.iz);
    t.si[e] = station_sd;
    const geodesy::Place p = known != nullptr ? *known : geodesy::place(t.xi[e], t.yi[e]);
    t.sin_yi[e] = p.sin_y;
    t.cos_yi[e] = p.cos_y;
}

Grid build_grid(const StationSet& set) {
    Grid g;
    const std::int32_t n = set.size();
    g.start.assign(1, 0);
    if (n == 0) return g;
    std::int32_t ymax = set.iy(0), xmax = set.ix(0);
    g.iy0 = ymax;
    g.ix0 = xmax;
    for (std::int32_t k = 1; k < n; ++k) {
        g.iy0 = std::min(g.iy0, set.iy(k));
        ymax = std::max(ymax, set.iy(k));
        g.ix0 = std::min(g.ix0, set.ix(k));
        xmax = std::max(xmax, set.ix(k));
    }
    const std::int64_t sy = std::int64_t{ymax} - g.iy0 + 1;
    const std::int64_t sx = std::int64_t{xmax} - g.ix0 + 1;
    // Square cells in code units, at most one a station: small cells leave few
    // stations on a window's edge to look at one by one.
    const std::int64_t cells = std::max<std::int64_t>(1, n);
    while (g.shift < 15 && (std::int64_t{1} << (2 * g.shift)) * cells < sy * sx) ++g.shift;
    const std::int64_t side = std::int64_t{1} << g.shift;
    g.ny = static_cast<std::int32_t>((sy + side - 1) / side);
    g.nx = static_cast<std::int32_t>((sx + side - 1) / side);
    const auto cell_of = [&](std::int32_t k) {
        return static_cast<std::size_t>((set.iy(k) - g.iy0) >> g.shift) * static_cast<std::size_t>(g.nx) +
               static_cast<std::size_t>((set.ix(k) - g.ix0) >> g.shift);
    };
    // Counting sort by cell: stable, so each cell lists its stations in file order.
    g.start.assign(static_cast<std::size_t>(g.ny) * static_cast<std::size_t>(g.nx) + 1, 0);
    for (std::int32_t k = 0; k < n; ++k) ++g.start[cell_of(k) + 1];
    for (std::size_t c = 1; c < g.start.size(); ++c) g.start[c] += g.start[c - 1];
    g.members.resize(static_cast<std::size_t>(n));
    g.offsets.resize(static_cast<std::size_t>(n));
    std::vector<std::int32_t> next(g.start.begin(), g.start.end() - 1);
    const std::int32_t within = (1 << g.shift) - 1;
    for (std::int32_t k = 0; k < n; ++k) {
        const auto m = static_cast<std::size_t>(next[cell_of(k)]++);
        g.members[m] = k;
        g.offsets[m] = static_cast<std::uint32_t>((set.iy(k) - g.iy0) & within) |
                       static_cast<std::uint32_t>(set.ix(k) - g.ix0) << 15;
    }
    return g;
}

}  // namespace

void store(const StationSet& set, std::int32_t k, std::int32_t slot, StationTable& t) {
    const auto s = static_cast<std::size_t>(k);
    if (set.sin_lat.empty()) {
        put({set.iy(k), set.ix(k), set.iz(k)}, set.code[s], nullptr, slot, t);
        return;
    }
    const geodesy::Place known{longitude(set.ix(k)), set.sin_lat[s], set.cos_lat[s]};
    put({set.iy(k), set.ix(k), set.iz(k)}, set.code[s], &known, slot, t);
}

bool decode_record(std::string_view record, std::int32_t slot, StationTable& t) {
    Codes k;
    std::array<char, 7> code;
    if (!decode_codes(record, k, code)) return false;
    put(k, code, nullptr, slot, t);
    return true;
}

outcome::Checked<Record> read_record(std::string_view record) {
    Record r;
    Codes k;
    if (decode_codes(record, k, r.code)) return Record{k.iy, k.ix, k.iz, r.code};
    // The fields one by one, as read_codes reads them, to name the one that fails.
    text::Columns c(record);
    constexpr std::array<std::string_view, 3> fields = {"latitude code (columns 1-5)", "longitude code (columns 6-10)",
                                                        "anomaly code (columns 11-15)"};
    std::array<std::int32_t*, 3> into = {&k.iy, &k.ix, &k.iz};
    // The record failed, so when the first two fields read the third is the one.
    std::size_t f = 0;
    while (f + 1 < fields.size() && c.integer(5, *into[f])) ++f;
    return outcome::Problem{"the " + std::string(fields[f]) + " is not a whole number"};
}

double latitude_of(std::int32_t iy) { return latitude(iy); }
double longitude_of(std::int32_t ix) { return longitude(ix); }
double anomaly_of(std::int32_t iz) { return anomaly(iz); }

StationSet read_station_set(const std::string& name, Index index) {
    StationSet set;
    text::Unit file;
    if (const outcome::Failure f = text::open(file, name, text::Mode::must_exist)) {
        set.open_failure = f->text;
        return set;
    }
    set.opened = true;
    // Room for the usual line of 23 bytes or more; pages never written are not used.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(name, ec);
    const std::size_t expected = ec ? 0 : static_cast<std::size_t>(bytes / 20 + 1);
    set.codes.reserve(expected);
    set.code.reserve(expected);
    text::Input in(file.fp);
    std::string_view record;
    for (std::int64_t line = 1;; ++line) {
        const text::Input::Outcome got = in.next_line(record_width, record);
        if (got == text::Input::Outcome::end_of_file) break;
        Codes k;
        std::array<char, 7> code;
        if (got == text::Input::Outcome::error || !decode_codes(record, k, code)) {
            set.unreadable_line = line;
            break;
        }
        const auto packed = [](std::int32_t v) { return static_cast<std::uint64_t>(v + 10000); };
        set.codes.push_back(packed(k.iy) | packed(k.ix) << 17 | packed(k.iz) << 34);
        set.code.push_back(code);
    }
    // Only read from: nothing is pending, so a failing close loses nothing.
    std::fclose(file.fp);
    if (index == Index::grid) {
        set.grid = build_grid(set);
        set.sin_lat.resize(set.codes.size());
        set.cos_lat.resize(set.codes.size());
        for (std::int32_t k = 0; k < set.size(); ++k) {
            const geodesy::Place p = geodesy::place(longitude(set.ix(k)), latitude(set.iy(k)));
            set.sin_lat[static_cast<std::size_t>(k)] = p.sin_y;
            set.cos_lat[static_cast<std::size_t>(k)] = p.cos_y;
        }
    }
    return set;
}

}  // namespace stations
