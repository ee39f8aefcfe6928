// Station records and the adaptive station window.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stations/stations.hpp"

namespace stations {
namespace {

using namespace text;

constexpr std::size_t record_width = 22;  // I5 I5 I5 A7; the rest of a line is never read
constexpr std::int32_t too_few = 64;      // a pass keeping this many or fewer grows the window

// The integer codes of a record; a field of five columns holds at most 99999 in
// magnitude, so no sum or difference below overflows.
struct Codes {
    std::int32_t iy = 0;  // latitude - 50, 0.0001 degree
    std::int32_t ix = 0;  // longitude, 0.0001 degree
    std::int32_t iz = 0;  // anomaly + 30, 0.001 mGal
};

// The three integer fields; false when one is unreadable. `c` is left at the code field.
bool read_codes(Columns& c, Codes& k) { return c.integer(5, k.iy) && c.integer(5, k.ix) && c.integer(5, k.iz); }

double latitude(std::int32_t iy) { return static_cast<double>(iy + 500000) / 10000.0; }
double longitude(std::int32_t ix) { return static_cast<double>(ix) / 10000.0; }

// Both differences strictly below the half-widths; a difference that is not a
// number keeps nothing. The longitude is only worked out for a latitude inside.
bool inside(const Codes& k, double phi, double lab, double dp, double dl) {
    return std::fabs(latitude(k.iy) - phi) < dp && std::fabs(longitude(k.ix) - lab) < dl;
}

// The station into entry `slot`, its code field taken from `c`.
void store(const Codes& k, Columns& c, std::int32_t slot, StationTable& t) {
    const auto e = static_cast<std::size_t>(slot);
    t.stat[e][0] = '0';
    c.chars(7, std::span<char>(t.stat[e]).subspan(1));
    t.yi[e] = latitude(k.iy);
    t.xi[e] = longitude(k.ix);
    t.zi[e] = static_cast<double>(k.iz - 30000) / 1000.0;
    t.si[e] = 0.3;
}

// A message on the console and the stop; the run log is left as it is.
[[noreturn]] void give_up(std::string_view message) {
    empty_record(console());
    write(console(), {lit(message)});
    stop(" ");
}

// After a pass: true when the table is loaded; otherwise dp and dl are shrunk or
// grown for the next pass.
bool settle(const Pass& p, double& dp, double& dl, StationTable& t) {
    switch (p.end) {
        case PassEnd::open_failed: give_up("  fout bij openen file velmora3.in ");
        case PassEnd::read_failed: give_up("  fout bij lezen van file velmora3.in ");
        case PassEnd::full:
            dp = dp * 0.9;
            dl = dl * 0.9;
            write(console(), {lit("  dp en dl * 0.9 ")});
            return false;
        case PassEnd::end_of_file: break;
    }
    t.ninp = p.ninp;
    if (p.ninp > too_few) return true;
    // Every station already lies inside: a larger window cannot add one.
    if (p.all_inside) give_up("  te weinig punten in file velmora3.in ");
    dp = dp / 0.9;
    dl = dl / 0.9;
    write(console(), {lit("  dp en dl / 0.9 ")});
    return false;
}

using WindowBits = std::array<std::uint64_t, 2>;  // dp and dl, bit for bit

}  // namespace

bool decode_record(std::string_view record, std::int32_t slot, StationTable& t) {
    Columns c(record);
    Codes k;
    if (!read_codes(c, k)) return false;
    store(k, c, slot, t);
    return true;
}

Pass window_pass(double phi, double lab, double dp, double dl, StationTable& t) {
    Pass p;
    Unit file;
    std::string reason;
    if (!open(file, "velmora3.in", Mode::must_exist, reason)) {
        p.end = PassEnd::open_failed;
        return p;
    }
    Input in(file.fp);
    std::string_view record;
    for (;;) {
        const Input::Outcome got = in.next_line(record_width, record);
        if (got == Input::Outcome::end_of_file) break;
        Columns c(record);
        Codes k;
        if (got == Input::Outcome::error || !read_codes(c, k)) {
            p.end = PassEnd::read_failed;
            break;
        }
        // Only a kept station is stored: a rejected one costs no more than the
        // window test needs.
        if (!inside(k, phi, lab, dp, dl)) {
            p.all_inside = false;
            continue;
        }
        store(k, c, p.ninp, t);
        ++p.ninp;
        if (p.ninp == nmxinp) {
            p.end = PassEnd::full;
            break;
        }
    }
    close(file);
    return p;
}

void load_window(double phi, double lab, double& dp, double& dl, StationTable& t, Unit& log) {
    // A point that is not finite lies in no window, however large.
    if (!std::isfinite(phi) || !std::isfinite(lab)) give_up("  positie van het punt is ongeldig ");
    // Each pass is decided by its window alone, so a window seen before means
    // the passes repeat for ever.
    std::vector<WindowBits> earlier;
    for (;;) {
        const WindowBits window{std::bit_cast<std::uint64_t>(dp), std::bit_cast<std::uint64_t>(dl)};
        if (std::find(earlier.begin(), earlier.end(), window) != earlier.end())
            give_up("  zoekvenster blijft wisselen, geen 65 tot 799 punten ");
        earlier.push_back(window);
        if (settle(window_pass(phi, lab, dp, dl, t), dp, dl, t)) break;
    }
    constexpr Piece count_record[] = {lit("  aantal ingelezen punten : "), I(4), F(8, 5), F(8, 5)};
    const Value counts[] = {t.ninp, dp, dl};
    write(console(), count_record, counts);
    write(log, count_record, counts);
}

}  // namespace stations
