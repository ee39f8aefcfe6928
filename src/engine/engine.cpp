// One point from the answers to the gravity value: the point, the station
// window, the support search, the prediction and the gravity synthesis.
#include "engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <span>

#include "text/text.hpp"

namespace engine {
namespace {

End end_of(stations::LoadEnd e) {
    switch (e) {
        case stations::LoadEnd::loaded: break;
        case stations::LoadEnd::position_invalid: return End::position_invalid;
        case stations::LoadEnd::open_failed: return End::open_failed;
        case stations::LoadEnd::read_failed: return End::read_failed;
        case stations::LoadEnd::too_few: return End::too_few;
        case stations::LoadEnd::alternating: return End::alternating;
    }
    return End::complete;
}

}  // namespace

Text make_text(std::string_view s) {
    Text t;
    t.fill(' ');
    std::copy_n(s.begin(), std::min(s.size(), t.size()), t.begin());
    return t;
}

Point locate(double rdx, double rdy) {
    if (geodesy::is_grid(rdx, rdy)) {
        const geodesy::Position p = geodesy::grid_to_wgs84(rdx, rdy);
        return {true, rdx, rdy, p.phi, p.lab};
    }
    return {false, -1, -1, rdx, rdy};
}

bool position_valid(const Point& p) { return stations::position_valid(p.phi, p.lab); }

std::string_view message(End end) {
    switch (end) {
        case End::complete: return "";
        case End::position_invalid: return "  positie van het punt is ongeldig ";
        case End::open_failed: return "  fout bij openen file velmora3.in ";
        case End::read_failed: return "  fout bij lezen van file velmora3.in ";
        case End::too_few: return "  te weinig punten in file velmora3.in ";
        case End::alternating: return "  zoekvenster blijft wisselen, geen 65 tot 799 punten ";
        case End::radius: return " rp >>> ";
        case End::distance: return " * cos(psi) > 1 ";
        case End::singular: return " * singular matrix in dsinv() ";
    }
    return "";
}

Result compute(const StationSet& set, const Answers& a) {
    const Point point = locate(a.rdx, a.rdy);
    // Built in place: the station table is not copied.
    Result r{.end = End::complete,
             .point = point,
             .load = stations::load_window(set, point.phi, point.lab),
             .search = {},
             .solution = {},
             .gravity = {}};
    r.end = end_of(r.load.end);
    if (r.end != End::complete) return r;

    const stations::StationTable& t = r.load.table;
    r.search = collocation::search(t, r.point.lab, r.point.phi, a.nsupa);
    switch (r.search.end) {
        case collocation::Search::End::done: break;
        case collocation::Search::End::radius: r.end = End::radius; return r;
        case collocation::Search::End::distance: r.end = End::distance; return r;
    }
    r.solution = collocation::solve(t, r.search);
    switch (r.solution.end) {
        case collocation::Solution::End::done: break;
        case collocation::Solution::End::singular: r.end = End::singular; return r;
        case collocation::Solution::End::distance: r.end = End::distance; return r;
    }
    const auto weights =
        std::span<const double>(r.solution.ctmp).first(static_cast<std::size_t>(std::max(r.search.nsup, 0)));
    r.gravity.synthesis = geodesy::synthesize(r.solution.zo, r.solution.so, r.point.phi, a.hnap, a.sh, weights);
    r.gravity.height_correction = geodesy::height_correction(a.hnap);
    return r;
}

Text make_stamp(int iday, int imon, int iyr, int ihr, int imun) {
    Text strdat;
    text::render_into(strdat, {text::I(2), text::lit("-"), text::I(2), text::lit("-"), text::I(4), text::lit("   "),
                               text::I(2), text::lit(":"), text::I(2)},
                      {iday, imon, iyr, ihr, imun});
    if (strdat[3] == ' ') strdat[3] = '0';
    if (strdat[16] == ' ') strdat[16] = '0';
    return strdat;
}

Text stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    if (localtime_r(&now, &t) == nullptr) return make_stamp(1, 1, 1970, 0, 0);
    return make_stamp(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min);
}

}  // namespace engine
