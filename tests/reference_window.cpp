/*
 * Reads a station file of fixed-width records one by one and stores the stations that fall inside
 * a window of latitude and longitude. Each record is decoded, tested against the window and only
 * then stored, until the file ends, a record cannot be read or the table is full. The returned
 * Pass tells how the pass ended, how many stations were kept and whether a station fell outside.
 */
#include "reference_window.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace reference {
namespace {

using stations::Pass;
using stations::PassEnd;
using stations::StationTable;

constexpr std::size_t record_width = 22;  // I5 I5 I5 A7

struct Codes {
    std::int32_t iy = 0;  // latitude - 50, 0.0001 degree
    std::int32_t ix = 0;  // longitude, 0.0001 degree
    std::int32_t iz = 0;  // anomaly + 30, 0.001 mGal
};

bool read_codes(text::Columns& c, Codes& k) { return c.integer(5, k.iy) && c.integer(5, k.ix) && c.integer(5, k.iz); }

double latitude(std::int32_t iy) { return static_cast<double>(iy + 500000) / 10000.0; }
double longitude(std::int32_t ix) { return static_cast<double>(ix) / 10000.0; }

bool inside(const Codes& k, double phi, double lab, double dp, double dl) {
    return std::fabs(latitude(k.iy) - phi) < dp && std::fabs(longitude(k.ix) - lab) < dl;
}

// Must follow read_codes on the same Columns: the seven characters taken here are the ones after
// the three integers. With the leading '0' they make a code of eight.
void store(const Codes& k, text::Columns& c, std::int32_t slot, StationTable& t) {
    const auto e = static_cast<std::size_t>(slot);
    t.stat[e][0] = '0';
    c.chars(7, std::span<char>(t.stat[e]).subspan(1));
    t.yi[e] = latitude(k.iy);
    t.xi[e] = longitude(k.ix);
    // An iz of 26573 gives -3427 / 1000 = -3.427 mGal.
    t.zi[e] = static_cast<double>(k.iz - 30000) / 1000.0;
    t.si[e] = 0.3;
}

}  // namespace

Pass window_pass(double phi, double lab, double dp, double dl, StationTable& t) {
    Pass p;
    text::Unit file;
    if (text::open(file, "velmora3.in", text::Mode::must_exist)) {
        p.end = PassEnd::open_failed;
        return p;
    }
    text::Input in(file.fp);
    std::string_view record;
    for (;;) {
        const text::Input::Outcome got = in.next_line(record_width, record);
        if (got == text::Input::Outcome::end_of_file) break;
        text::Columns c(record);
        Codes k;
        if (got == text::Input::Outcome::error || !read_codes(c, k)) {
            p.end = PassEnd::read_failed;
            break;
        }
        if (!inside(k, phi, lab, dp, dl)) {
            p.all_inside = false;
            continue;
        }
        store(k, c, p.ninp, t);
        ++p.ninp;
        if (p.ninp == stations::nmxinp) {
            p.end = PassEnd::full;
            break;
        }
    }
    text::close(file);
    return p;
}

}  // namespace reference
