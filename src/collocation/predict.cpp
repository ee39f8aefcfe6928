// Covariance model and spherical distance, support-point search and prediction.
// Each formula keeps its operation order, one rounded double operation at a
// time, so results agree bit for bit with the sheets computed before.
#include <cmath>
#include <cstddef>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "collocation/collocation.hpp"

namespace collocation {


using geodesy::rad;

std::optional<double> dis(double x0, double y0, double x1, double y1) { return dis(place(x0, y0), place(x1, y1)); }

std::optional<double> dis(const Place& p0, const Place& p1) {
    const double cpsi = p0.sin_y * p1.sin_y + (p0.cos_y * p1.cos_y) * std::cos((p1.x - p0.x) * rad);
    if (cpsi > 1.0) {
        // Up to the window the excess is rounding in the products: distance 0.
        if (cpsi < 1.00000000001) return 0.0;
        return std::nullopt;
    }
    return std::acos(cpsi) / rad;
}

double cf(double dis) {
    const double c0 = 30.0;
    const double d = 0.288;
    const double fac = std::pow(dis / d, 1.5);
    return ((1.0 - fac) * c0) * std::exp(-fac);
}

namespace {

constexpr double step = 0.000899361;  // growth of the search radius per pass, degrees
constexpr double radius(std::int32_t nit) { return static_cast<double>(nit) * step; }
// The first pass whose radius passes 1 degree.
constexpr std::int32_t last_pass = [] {
    std::int32_t n = 0;
    while (!(radius(n) > 1.0)) ++n;
    return n;
}();

// The first pass from `from` on whose radius exceeds v (v >= 0), or last_pass.
// The product is only a guess, put right by the comparisons.
std::int32_t first_pass_beyond(double v, std::int32_t from) {
    if (!(v < 2.0)) return last_pass;
    constexpr double per_degree = 1.0 / step;
    std::int32_t n = std::clamp(static_cast<std::int32_t>(v * per_degree), from, last_pass);
    while (n > from && v < radius(n - 1)) --n;
    while (n < last_pass && !(v < radius(n))) ++n;
    return n;
}

// Neither zero nor of a size between 2^-900 and the largest double: then the box
// and distance arithmetic of a search could raise floating-point flags.
bool unusual(double v) {
    const auto exponent = (std::bit_cast<std::uint64_t>(v) >> 52) & 0x7FF;
    return v != 0.0 && exponent < 123;
}

}  // namespace

Search search(const stations::StationTable& t, double xo, double yo, std::int32_t nsupa) {
    if (unusual(xo) || unusual(yo)) return search_pass_by_pass(t, xo, yo, nsupa);
    // The pass at which a station enters the box and the pass from which it
    // qualifies follow from its box size and its distance: the passes are
    // counted rather than scanned. Each distance is the double the scan takes,
    // worked out for the same stations: those in the box by the last pass.
    const auto n = static_cast<std::size_t>(t.ninp);
    std::array<std::int32_t, stations::nmxinp> qualifies;  // pass, or last_pass for never
    std::array<std::int32_t, stations::nmxinp> next;       // stations entering the box at one pass
    std::array<double, stations::nmxinp> psi{};
    std::array<std::int32_t, last_pass> entering;  // first station entering the box at a pass; -1: none
    entering.fill(-1);
    std::array<std::int32_t, last_pass + 1> count{};  // stations qualifying from a pass on
    for (std::size_t k = n; k-- > 0;) {
        qualifies[k] = last_pass;
        const double box = std::max(std::fabs(t.xi[k] - xo), std::fabs(t.yi[k] - yo));
        const std::int32_t p = first_pass_beyond(box, 0);
        if (p == last_pass) continue;
        next[k] = entering[static_cast<std::size_t>(p)];
        entering[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(k);
    }
    std::optional<Place> point;
    std::int32_t qualified = 0;
    std::int32_t pass = 0;
    for (; pass < last_pass; ++pass) {
        for (std::int32_t k = entering[static_cast<std::size_t>(pass)]; k >= 0; k = next[static_cast<std::size_t>(k)]) {
            const auto e = static_cast<std::size_t>(k);
            if (!point) point = place(xo, yo);
            const std::optional<double> d = dis(*point, place_of(t, e));
            if (!d) return search_pass_by_pass(t, xo, yo, nsupa);
            psi[e] = *d;
            qualifies[e] = first_pass_beyond(*d, pass);
            ++count[static_cast<std::size_t>(qualifies[e])];
        }
        qualified += count[static_cast<std::size_t>(pass)];
        if (qualified >= nmxsup || qualified >= nsupa) break;
    }

    Search s;
    s.psimin = 9.9e+50;
    if (pass == last_pass) {
        // The radius passed 1 degree: the support set is that of the pass before.
        s.end = Search::End::radius;
        s.nit = last_pass;
        s.rp = radius(last_pass);
        pass = last_pass - 1;
    } else {
        s.rp = radius(pass);
        // A full set ends the search at once, the pass not counted.
        s.nit = qualified >= nmxsup ? pass : pass + 1;
    }
    const std::span<std::int32_t> isup(s.isup);
    const std::span<double> psup(s.psup);
    for (std::size_t k = 0; k < n && s.nsup < nmxsup; ++k) {
        if (qualifies[k] > pass) continue;
        s.nsup = s.nsup + 1;
        at(isup, s.nsup) = static_cast<std::int32_t>(k + 1);
        at(psup, s.nsup) = psi[k];
        if (psi[k] < s.psimin) {
            s.psimin = psi[k];
            s.imin = static_cast<std::int32_t>(k + 1);
        }
    }
    return s;
}

Search search_pass_by_pass(const stations::StationTable& t, double xo, double yo, std::int32_t nsupa) {
    Search s;
    const std::span<const double> xi(t.xi), yi(t.yi);
    const std::span<std::int32_t> isup(s.isup);
    const std::span<double> psup(s.psup);
    // The point's place is worked out with the first distance, as each distance
    // worked it out before: a search that boxes no station computes none.
    std::optional<Place> point;
    // A station's distance is worked out when it first lies in the box and kept
    // for the later passes: the same double every time.
    std::array<double, stations::nmxinp> known{};
    std::array<bool, stations::nmxinp> has{};
    // Every pass scans the whole table afresh.
    for (;;) {
        s.rp = radius(s.nit);
        if (s.rp > 1.0) {
            s.end = Search::End::radius;
            return s;
        }
        s.nsup = 0;
        s.psimin = 9.9e+50;
        bool full = false;
        for (std::int32_t i = 1; i <= t.ninp; ++i) {
            // Box first (no latitude factor on the longitude), then distance;
            // every test is strict.
            if (!(std::fabs(at(xi, i) - xo) < s.rp)) continue;
            if (!(std::fabs(at(yi, i) - yo) < s.rp)) continue;
            const auto k = static_cast<std::size_t>(i - 1);
            if (!has[k]) {
                if (!point) point = place(xo, yo);
                const std::optional<double> d = dis(*point, place_of(t, static_cast<std::size_t>(i - 1)));
                if (!d) {
                    s.end = Search::End::distance;
                    return s;
                }
                known[k] = *d;
                has[k] = true;
            }
            const std::optional<double> psi = known[k];
            if (!(*psi < s.rp)) continue;
            if (s.nsup >= nmxsup) {
                // Full and one more qualifies: end at once, the pass not counted.
                s.nsup = nmxsup;
                full = true;
                break;
            }
            s.nsup = s.nsup + 1;
            at(isup, s.nsup) = i;
            at(psup, s.nsup) = *psi;
            if (*psi < s.psimin) {
                s.psimin = *psi;
                s.imin = i;
            }
        }
        if (full || s.nsup == nmxsup) return s;
        s.nit = s.nit + 1;
        if (!(s.nsup < nsupa)) return s;
    }
}

Solution solve(const stations::StationTable& t, const Search& s) {
    Inverse inverse;
    invert(t, s, inverse);
    return predict(t, s, inverse);
}

namespace {

using Key = std::array<std::uint64_t, 4>;

// Word by word: std::array's == calls memcmp, a tenth of a point's time.
bool same(const Key& a, const Key& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; }

// A hash of a station's position, and the slot of the pair (a, b) from the
// hashes of a and b, in that order.
std::uint64_t station_hash(std::uint64_t x, std::uint64_t y) {
    std::uint64_t h = (x ^ (y >> 7)) * 0x9E3779B97F4A7C15u;
    h ^= h >> 29;
    return (h ^ y) * 0xBF58476D1CE4E5B9u;
}
std::size_t slot_of(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t h = (a ^ (b >> 17) ^ (b << 23)) * 0x94D049BB133111EBu;
    return static_cast<std::size_t>(h >> 50) & (PairCovariances::slots - 1);
}

}  // namespace

void invert(const stations::StationTable& t, const Search& s, Inverse& o, PairCovariances* pairs) {
    o.end = Solution::End::done;
    o.ier = 0;
    o.nsup = s.nsup;
    if (s.nsup <= 0) return;
    const std::span<const double> xi(t.xi), yi(t.yi), si(t.si);
    const std::span<const std::int32_t> isup(s.isup);
    const std::int32_t nsup = s.nsup;
    for (std::int32_t i = 1; i <= nsup; ++i) {
        const std::int32_t k = at(isup, i);
        const auto e = static_cast<std::size_t>(i - 1);
        o.x[e] = at(xi, k);
        o.y[e] = at(yi, k);
        o.s[e] = at(si, k);
    }
    if (pairs != nullptr && pairs->held.empty()) {
        // A NaN's bits: no station's position.
        constexpr std::uint64_t none = 0x7FF8000000000000u;
        pairs->held.assign(PairCovariances::slots, {{none, none, none, none}, 0.0});
    }
    std::array<Place, nmxsup> places;
    std::array<std::uint64_t, nmxsup> hashes;
    for (std::size_t e = 0; e < static_cast<std::size_t>(nsup); ++e) {
        places[e] = place_of(t, static_cast<std::size_t>(isup[e] - 1));
        hashes[e] = station_hash(std::bit_cast<std::uint64_t>(o.x[e]), std::bit_cast<std::uint64_t>(o.y[e]));
    }
    const std::span<const Place> sup(places);
    // The upper triangle of the covariances in the rows of m.
    Square m;
    const auto cov = [&m](std::int32_t i, std::int32_t j) -> double& {
        return m[static_cast<std::size_t>((i - 1) * nmxsup + j - 1)];
    };
    for (std::int32_t i = 1; i <= nsup; ++i) {
        const auto ei = static_cast<std::size_t>(i - 1);
        for (std::int32_t j = i; j <= nsup; ++j) {
            const auto ej = static_cast<std::size_t>(j - 1);
            const Key key{std::bit_cast<std::uint64_t>(o.x[ei]), std::bit_cast<std::uint64_t>(o.y[ei]),
                          std::bit_cast<std::uint64_t>(o.x[ej]), std::bit_cast<std::uint64_t>(o.y[ej])};
            PairCovariances::Slot* slot = pairs != nullptr ? &pairs->held[slot_of(hashes[ei], hashes[ej])] : nullptr;
            if (slot != nullptr && same(slot->key, key)) {
                cov(i, j) = slot->cov;
                continue;
            }
            const std::optional<double> psi = dis(at(sup, i), at(sup, j));
            if (!psi) {
                o.end = Solution::End::distance;
                return;
            }
            cov(i, j) = cf(*psi);
            if (slot != nullptr) *slot = {key, cov(i, j)};
        }
    }
    for (std::int32_t i = 0; i < nsup; ++i) {
        const double sd = o.s[static_cast<std::size_t>(i)];
        double& d = m[static_cast<std::size_t>(i * nmxsup + i)];
        d = d + sd * sd;
    }
    invert_square(m, nsup, o.inv, o.ier);
    if (o.ier < 0) o.end = Solution::End::singular;
}

bool same_support(const Inverse& inverse, const stations::StationTable& t, const Search& s) {
    if (inverse.nsup != s.nsup) return false;
    const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
    for (std::int32_t i = 1; i <= s.nsup; ++i) {
        const auto k = static_cast<std::size_t>(at(std::span<const std::int32_t>(s.isup), i) - 1);
        const auto e = static_cast<std::size_t>(i - 1);
        if (!same(inverse.x[e], t.xi[k]) || !same(inverse.y[e], t.yi[k]) || !same(inverse.s[e], t.si[k])) return false;
    }
    return true;
}

std::uint64_t support_key(const stations::StationTable& t, const Search& s) {
    std::uint64_t h = static_cast<std::uint64_t>(s.nsup);
    const auto mix = [&h](double v) {
        h = (h ^ std::bit_cast<std::uint64_t>(v)) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
    };
    for (std::int32_t i = 0; i < s.nsup; ++i) {
        const auto k = static_cast<std::size_t>(s.isup[static_cast<std::size_t>(i)] - 1);
        mix(t.xi[k]);
        mix(t.yi[k]);
        mix(t.si[k]);
    }
    return h;
}

Solution predict(const stations::StationTable& t, const Search& s, const Inverse& inverse) {
    Solution o;
    if (s.nsup <= 0) {
        o.zo = -999.999;
        o.so = -999.999;
        return o;
    }
    o.ier = inverse.ier;
    if (inverse.end != Solution::End::done) {
        o.end = inverse.end;
        return o;
    }
    const std::span<const double> zi(t.zi);
    const std::span<const std::int32_t> isup(s.isup);
    const std::span<double> ctmp(o.ctmp);
    const std::int32_t nsup = s.nsup;
    // The point's distance to a support point is the search's: the same
    // double from the same arithmetic, not worked out again.
    std::array<double, nmxsup> cpi_store;
    const std::span<double> cpi(cpi_store);
    const std::span<const double> psup(s.psup);
    for (std::int32_t i = 1; i <= nsup; ++i) at(cpi, i) = cf(at(psup, i));

    // ---- Weights and prediction.
    double zo = 0.0;
    double so = 0.0;
    // Weight k is the sum over j of element (j, k) of the inverse times
    // cpi(j), in rising j; the weights are formed side by side.
    std::array<double, nmxsup> w{};
    const auto n = static_cast<std::size_t>(nsup);
    for (std::size_t j = 0; j < n; ++j) {
        const double c = cpi[j];
        const double* row = &inverse.inv[j * static_cast<std::size_t>(nmxsup)];
        for (std::size_t k = 0; k < n; ++k) w[k] = w[k] + row[k] * c;
    }
    for (std::size_t k = 0; k < n; ++k) ctmp[k] = w[k];
    for (std::int32_t i = 1; i <= nsup; ++i) {
        zo = zo + at(zi, at(isup, i)) * at(ctmp, i);
        so = so - at(cpi, i) * at(ctmp, i);
    }
    so = cf(0.0) + so;
    // A variance of zero or less is kept as it is, without a square root.
    if (so > 0.0) so = std::sqrt(so);
    o.zo = zo;
    o.so = so;
    return o;
}

}  // namespace collocation
