// Collocation: packed symmetric matrices, the covariance model and spherical
// distance, and the support-point search and prediction. The routines keep no
// state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geodesy/geodesy.hpp"
#include "stations/stations.hpp"

namespace collocation {

// Element p of an array whose positions count from 1.
template <typename T>
inline T& at(std::span<T> v, std::int32_t p) {
    return v[static_cast<std::size_t>(p - 1)];
}

// ------------------------------------------------- packed symmetric matrices

// Position (counted from 1) of element (i, j) of a symmetric matrix held as its
// upper triangle column by column: (m - 1)*m/2 + k with m = max(i, j) and
// k = min(i, j). i, j >= 1.
inline std::int32_t indexn(std::int32_t i, std::int32_t j) {
    if (j > i) return (j - 1) * j / 2 + i;
    return (i - 1) * i / 2 + j;
}

// Factors the packed matrix `a` of order `n` in place as A = T'T, T upper
// triangular (Cholesky). `kn` is the capacity order of `a` and is not used
// otherwise. `eps` is the relative pivot tolerance, tested in single precision.
// ier: -1 for n < 1 or a pivot radicand <= 0 (immediate return), k - 1 for the
// first step k >= 2 whose radicand is positive but not above the tolerance,
// else 0. Writes nothing.
void dmfsd(std::span<double> a, std::int32_t n, std::int32_t kn, double eps, std::int32_t& ier);

// Replaces the packed matrix `a` of order `n` by its inverse in place, through
// dmfsd with eps = 1e-12. ier as dmfsd left it; for ier < 0 `a` is of no use.
void dsinv(std::span<double> a, std::int32_t n, std::int32_t kn, std::int32_t& ier);

// A matrix of order up to 50 as whole rows of 50: element (r, c), counted
// from 0, at r*50 + c.
inline constexpr std::int32_t nmxsup = 50;  // largest support set
using Square = std::array<double, nmxsup * nmxsup>;
// dsinv of the symmetric matrix of order n whose upper triangle is in the
// rows of `m` (overwritten): the whole inverse into `inv`, the same doubles.
void invert_square(Square& m, std::int32_t n, Square& inv, std::int32_t& ier);

// ------------------------------------------- distance and covariance model

// Spherical distance (degrees of arc) between point 0 (longitude x0, latitude
// y0, degrees) and point 1 (x1, y1). A cosine above 1 by less than 1e-11 gives
// 0; a larger one gives no distance.
std::optional<double> dis(double x0, double y0, double x1, double y1);

// The same from places whose sines and cosines are worked out (the station
// table holds its stations'): the same double as dis gives.
using geodesy::Place;
using geodesy::place;
std::optional<double> dis(const Place& p0, const Place& p1);
// Table entry e's place.
inline Place place_of(const stations::StationTable& t, std::size_t e) { return {t.xi[e], t.sin_yi[e], t.cos_yi[e]}; }

// Covariance of the gravity anomaly (mGal^2) at spherical distance `dis`
// (degrees): 30*(1 - q)*exp(-q) with q = (dis/0.288)^1.5.
double cf(double dis);

// --------------------------------------------- support points and prediction

// The support set of the point (xo longitude, yo latitude, degrees) in the
// station table: the radius grows by 0.000899361 degrees per pass until at least
// `nsupa` stations lie strictly within it (box test before distance test), at
// most nmxsup of them, the first in table order.
struct Search {
    enum class End {
        done,
        radius,    // the radius passed 1 degree first
        distance,  // a cosine above 1 (see dis)
    };
    End end = End::done;
    std::int32_t nit = 0;   // passes counted
    double rp = 0;          // final radius, degrees
    std::int32_t nsup = 0;  // support points
    std::array<std::int32_t, nmxsup> isup{};  // their table positions, counted from 1
    std::array<double, nmxsup> psup{};        // their distances from the point, degrees
    std::int32_t imin = 0;  // table position (from 1) of the nearest support point; 0: none
    double psimin = 0;      // its distance, degrees
};
Search search(const stations::StationTable& t, double xo, double yo, std::int32_t nsupa);
// The same search, pass by pass over the whole table: the plain form, taken for
// the rare points where counting the passes could raise floating-point flags
// that the plain form would not.
Search search_pass_by_pass(const stations::StationTable& t, double xo, double yo, std::int32_t nsupa);

// Least-squares collocation from the support set: covariances, their inversion
// and the weights. The point's distances to the support points are taken from
// the search (psup), which worked them out for the same point. An empty
// support set gives zo = so = -999.999 and no weights.
struct Solution {
    enum class End {
        done,
        singular,  // the inversion found the covariance matrix singular
        distance,  // a cosine above 1 (see dis)
    };
    End end = End::done;
    std::int32_t ier = 0;  // above 0: an unstable inversion, reported and gone on with
    double zo = 0;         // predicted anomaly, mGal
    double so = 0;         // its standard deviation, mGal, or the variance itself when not positive
    std::array<double, nmxsup> ctmp{};  // weights, in support-set order
};
Solution solve(const stations::StationTable& t, const Search& s);

// The covariances of a support set among themselves with the stations'
// variances added, inverted: the first half of solve. They depend on the
// support stations' positions and standard deviations alone, in support-set
// order, so points with the same support set share them.
struct Inverse {
    Solution::End end = Solution::End::done;  // singular or distance: no prediction
    std::int32_t ier = 0;
    std::int32_t nsup = 0;
    // Only the first nsup positions are written and read.
    std::array<double, nmxsup> x, y, s;  // the support stations, in support-set order
    Square inv;  // the inverse, whole
};
// The covariances of station pairs computed before, each under the two
// stations' positions bit for bit, in the order the pair was computed: the
// same double from the same two positions. A slot holds the pair last put
// there. Neighbouring points share most of their support stations, so most of
// a point's pairs were computed for a point before it.
struct PairCovariances {
    static constexpr std::size_t slots = std::size_t{1} << 14;  // 640 kB
    struct Slot {
        std::array<std::uint64_t, 4> key;  // x and y of the first station, then of the second
        double cov;
    };
    std::vector<Slot> held;  // empty until the first use
};
// Makes `inverse` for the support set of `s`, taking the covariance of a
// pair from `pairs` where it holds it, and putting it there where not.
void invert(const stations::StationTable& t, const Search& s, Inverse& inverse, PairCovariances* pairs = nullptr);
// The support set of `s` is that of `inverse`, station by station, bit for bit.
bool same_support(const Inverse& inverse, const stations::StationTable& t, const Search& s);
// A hash of the support set of `s`: its stations' positions and standard
// deviations, bit for bit, in support-set order. Equal sets give equal keys.
std::uint64_t support_key(const stations::StationTable& t, const Search& s);
// The second half of solve: the weights and the prediction from the point's
// distances (the search's) and the inverse of its support set.
Solution predict(const stations::StationTable& t, const Search& s, const Inverse& inverse);

}  // namespace collocation
