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

// Both differences strictly below the half-widths; a difference that is not a
// number keeps nothing.
bool inside(double y, double x, double phi, double lab, double dp, double dl) {
    return std::fabs(y - phi) < dp && std::fabs(x - lab) < dl;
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
    std::int32_t iy = 0, ix = 0, iz = 0;
    if (!c.integer(5, iy) || !c.integer(5, ix) || !c.integer(5, iz)) return false;
    const auto k = static_cast<std::size_t>(slot);
    t.stat[k][0] = '0';
    c.chars(7, std::span<char>(t.stat[k]).subspan(1));
    // A field of five columns holds at most 99999 in magnitude: no sum overflows.
    t.yi[k] = static_cast<double>(iy + 500000) / 10000.0;
    t.xi[k] = static_cast<double>(ix) / 10000.0;
    t.zi[k] = static_cast<double>(iz - 30000) / 1000.0;
    t.si[k] = 0.3;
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
        // A station that is not kept is overwritten by the next record.
        if (got == Input::Outcome::error || !decode_record(record, p.ninp, t)) {
            p.end = PassEnd::read_failed;
            break;
        }
        const auto k = static_cast<std::size_t>(p.ninp);
        if (!inside(t.yi[k], t.xi[k], phi, lab, dp, dl)) {
            p.all_inside = false;
            continue;
        }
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
    write(console(), {lit("  aantal ingelezen punten : "), I(4), F(8, 5), F(8, 5)}, {t.ninp, dp, dl});
    write(log, {lit("  aantal ingelezen punten : "), I(4), F(8, 5), F(8, 5)}, {t.ninp, dp, dl});
}

}  // namespace stations
