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

// The end of a computation whose search is done; complete when it goes on.
End end_of(collocation::Search::End e) {
    switch (e) {
        case collocation::Search::End::done: break;
        case collocation::Search::End::radius: return End::radius;
        case collocation::Search::End::distance: return End::distance;
    }
    return End::complete;
}

// The solution and the gravity of a searched result from the inverse of its
// support set's covariances.
void finish(Result& r, const Answers& a, const collocation::Inverse& inverse) {
    r.solution = collocation::predict(r.load.table, r.search, inverse);
    switch (r.solution.end) {
        case collocation::Solution::End::done: break;
        case collocation::Solution::End::singular: r.end = End::singular; return;
        case collocation::Solution::End::distance: r.end = End::distance; return;
    }
    const auto weights =
        std::span<const double>(r.solution.ctmp).first(static_cast<std::size_t>(std::max(r.search.nsup, 0)));
    r.gravity.synthesis = geodesy::synthesize(r.solution.zo, r.solution.so, r.point.phi, a.hnap, a.sh, weights);
    r.gravity.height_correction = geodesy::height_correction(a.hnap);
}

// The inverse for the support set of `s`: one `carry` holds, or one made
// there over the oldest, with the pairs' covariances the carry holds.
const collocation::Inverse& inverse_for(const stations::StationTable& t, const collocation::Search& s, Carry& c) {
    const std::uint64_t key = collocation::support_key(t, s);
    for (std::size_t k = 0; k < c.held; ++k) {
        if (c.keys[k] == key && collocation::same_support(c.inverses[k], t, s)) {
            c.current = k;
            return c.inverses[k];
        }
    }
    std::size_t slot = c.held;
    if (c.held < Carry::kept) {
        ++c.held;
    } else {
        slot = c.oldest;
        if (slot == c.current) slot = (slot + 1) % Carry::kept;
        c.oldest = (slot + 1) % Carry::kept;
    }
    collocation::invert(t, s, c.inverses[slot], &c.pairs);
    c.keys[slot] = key;
    c.current = slot;
    return c.inverses[slot];
}

}  // namespace

Text make_text(std::string_view s) {
    Text t;
    t.fill(' ');
    std::copy_n(s.begin(), std::min(s.size(), t.size()), t.begin());
    return t;
}

Point locate(double rdx, double rdy) {
    return geodesy::is_grid(rdx, rdy) ? rd_point(rdx, rdy) : degree_point(rdx, rdy);
}

Point rd_point(double rdx, double rdy) {
    const geodesy::Position p = geodesy::grid_to_wgs84(rdx, rdy);
    return {true, rdx, rdy, p.phi, p.lab};
}

Point degree_point(double phi, double lab) { return {false, -1, -1, phi, lab}; }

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

std::string_view trimmed_message(End end) {
    const std::string_view m = message(end);
    const std::size_t b = m.find_first_not_of(' ');
    return b == std::string_view::npos ? std::string_view{} : m.substr(b, m.find_last_not_of(' ') - b + 1);
}

outcome::Checked<StationFile> load_station_file(const std::string& path) {
    StationFile f{read_station_set(path), std::nullopt};
    if (!f.set.opened) return outcome::Problem{"cannot open the station file " + path + ": " + f.set.open_failure, path};
    if (f.set.unreadable_line != 0)
        f.warning = path + ": line " + std::to_string(f.set.unreadable_line) +
                    " cannot be read; points whose station window reaches it get status '" +
                    std::string(trimmed_message(End::read_failed)) + "'";
    return f;
}

Result compute(const StationSet& set, const Answers& a) { return compute_at(set, locate(a.rdx, a.rdy), a); }

Result compute_at(const StationSet& set, const Point& point, const Answers& a) {
    // The station table is filled where it lies, neither copied nor cleared:
    // an aggregate initialisation of the result cleared all its 33 kB, a
    // tenth of the instructions of a grid cell (callgrind).
    Result r;
    r.point = point;
    r.gravity = {};
    stations::load_window_into(set, point.phi, point.lab, r.load);
    r.end = end_of(r.load.end);
    if (r.end != End::complete) return r;
    r.search = collocation::search(r.load.table, point.lab, point.phi, a.nsupa);
    r.end = end_of(r.search.end);
    if (r.end != End::complete) return r;
    collocation::Inverse inverse;
    collocation::invert(r.load.table, r.search, inverse);
    finish(r, a, inverse);
    return r;
}

Result compute_next(const StationSet& set, const Point& point, const Answers& a, Carry& carry) {
    return compute_without(set, stations::none_left_out, point, a, carry);
}

Result compute_left_out(const StationSet& set, std::int32_t station, const Answers& a, Carry& carry) {
    const stations::Station s = stations::station(set, station);
    return compute_without(set, station, degree_point(s.lat, s.lon), a, carry);
}

Result compute_without(const StationSet& set, std::int32_t left_out, const Point& point, const Answers& a,
                       Carry& carry) {
    Result r;
    r.point = point;
    r.gravity = {};
    r.load.left_out = left_out;
    // The search looks no further than its final radius, which moves little
    // from a point to the next: that radius with some room is the first reach.
    const double reach = carry.reach > 0 ? carry.reach * 1.25 + 0.005 : 0.05;
    stations::load_near_into(set, point.phi, point.lab, reach, carry.shrinks, r.load);
    carry.shrinks = static_cast<std::int32_t>(std::count(r.load.passes.begin(), r.load.passes.end(), stations::PassEnd::full));
    r.end = end_of(r.load.end);
    if (r.end != End::complete) return r;
    for (;;) {
        r.search = collocation::search(r.load.table, point.lab, point.phi, a.nsupa);
        // Every station within the final radius was in the table, so the
        // search of the whole window takes the same stations in the same order.
        if (r.search.end != collocation::Search::End::radius && r.search.rp <= r.load.reach) break;
        if (std::isinf(r.load.reach)) break;
        stations::widen(set, point.phi, point.lab, r.load.reach * 4, r.load);
    }
    r.end = end_of(r.search.end);
    if (r.end != End::complete) return r;
    carry.reach = r.search.rp;
    finish(r, a, inverse_for(r.load.table, r.search, carry));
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
