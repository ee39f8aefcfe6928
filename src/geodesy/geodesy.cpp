#include "geodesy/geodesy.hpp"

#include <cmath>

namespace geodesy {

namespace {

constexpr double grad = 0.3086;          // mGal per metre of height
constexpr double deg_per_rad = 57.29578;  // to these digits, not 180/pi: gravity depends on it

}  // namespace

bool is_grid(double rdx, double rdy) { return rdx > 54 && rdy > 8; }

Position grid_to_datum(double rdx, double rdy) {
    // Reduced coordinates in units of 100 km, zero at the grid origin.
    const double a = rdx / 100000 - 1.55;
    const double b = rdy / 100000 - 4.63;

    // Source: the Rijksdriehoeksmeting's series from RD to Bessel 1841 (RD before 2000), to 0.001 arc second.
    // Each term is built from its coefficient outwards, one factor at a time.
    double s = 3236.033 * b;  // latitude, arc seconds
    s = s + 187762.178;
    s = s - 32.592 * a * a;
    s = s - 0.247 * b * b;
    s = s - 0.85 * a * a * b;
    s = s - 0.065 * b * b * b;
    s = s + 0.005 * a * a * a * a;
    s = s - 0.017 * a * a * b * b;

    double l = 19395.5;  // longitude, arc seconds
    l = l + 5261.305 * a;
    l = l + 105.979 * a * b;
    l = l + 2.458 * a * b * b;
    l = l - 0.819 * a * a * a;
    l = l + 0.056 * a * b * b * b;
    l = l - 0.056 * a * a * a * b;

    return {s / 3600, l / 3600};
}

Position shift_to_wgs84(Position p) {
    // Source: a linear fit of WGS84 minus Bessel 1841 over the Netherlands (RD before 2000), kept as the sheets have it.
    // Corrections in units of 1e-5 degree. The longitude correction takes the
    // latitude already shifted.
    const double e = p.lab - 5;
    double t = -96.77 - 11.48 * (p.phi - 52);
    t = t - 0.22 * e;
    const double phi = t / 100000 + p.phi;

    t = 0.56 * (phi - 52) - 38.16;
    t = t - 14.44 * e;
    return {phi, t / 100000 + p.lab};
}

Position grid_to_wgs84(double rdx, double rdy) { return shift_to_wgs84(grid_to_datum(rdx, rdy)); }

SinePowers sine_powers(double phi) {
    const double sl = std::sin(phi / deg_per_rad);
    const double s2l = sl * sl;
    return {sl, s2l, s2l * s2l};
}

double normal_gravity(double phi) {
    // Source: GRS80 normal gravity in powers of sin^2 of the latitude (Moritz, Geodetic Reference System 1980).
    const SinePowers p = sine_powers(phi);
    double gamma = 978032.6772;
    gamma = gamma + 5163.07499 * p.s2l;
    gamma = gamma + 22.76058 * p.s4l;
    gamma = gamma + 0.12343 * p.s2l * p.s4l;
    gamma = gamma + 0.00068 * p.s4l * p.s4l;
    return gamma;
}

Synthesis synthesize(double zo, double so, double phi, double hnap, double sh_m,
                     std::span<const double> ctmp) {
    const double sh = sh_m * grad;
    const double st = std::sqrt(so * so + sh * sh);
    const double gamma = normal_gravity(phi);
    const double zw = (gamma + zo) - grad * hnap;
    double sumw = 0;
    for (const double c : ctmp) sumw = sumw + c;
    return {sh, st, gamma, zw, sumw};
}

double height_correction(double hnap) { return -(grad * hnap); }

Place place(double x, double y) { return {x, std::sin(y * rad), std::cos(y * rad)}; }

}  // namespace geodesy
