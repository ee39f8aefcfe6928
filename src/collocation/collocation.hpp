// Collocation: packed symmetric matrices, the covariance model and spherical
// distance, and the support-point search and prediction. The routines keep no
// state between calls.
#pragma once

#include <cstdint>
#include <span>

#include "text/text.hpp"

namespace collocation {

// ------------------------------------------------- packed symmetric matrices

// Position (counted from 1) of element (i, j) of a symmetric matrix held as its
// upper triangle column by column: (m - 1)*m/2 + k with m = max(i, j) and
// k = min(i, j). i, j >= 1.
std::int32_t indexn(std::int32_t i, std::int32_t j);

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

// ------------------------------------------- distance and covariance model

// Spherical distance (degrees of arc) between point 0 (longitude x0, latitude
// y0, degrees) and point 1 (x1, y1). A cosine above 1 by less than 1e-11 gives
// 0; a larger one writes " * cos(psi) > 1 " to the console and stops the run.
double dis(double x0, double y0, double x1, double y1);

// Covariance of the gravity anomaly (mGal^2) at spherical distance `dis`
// (degrees): 30*(1 - q)*exp(-q) with q = (dis/0.288)^1.5.
double cf(double dis);

// --------------------------------------------- support points and prediction

// Least-squares collocation at the point (xo longitude, yo latitude, degrees)
// from the station table xi, yi (degrees), zi, si (mGal), positions 1..ninp.
//
// Searches with a radius growing by 0.000899361 degrees per pass until at least
// `nsupa` stations lie strictly within it (box test before distance test), at
// most `nmxsup` of them, the first in table order. Writes the search record to
// the console and then to `log`. Stops the run with " rp >>> " when the radius
// passes 1 degree (nothing written), and with " " after " * singular matrix in
// dsinv() " (console, then log).
//
// Out: zo (mGal) and so (mGal, or the variance itself when not positive);
// isup[0..nsup-1] the station-table positions (counted from 1) of the support
// set; cpi, cij (packed, then inverted) and ctmp (weights) filled; imin the
// table position (from 1) of the nearest support point and psimin (degrees) its
// distance. Empty support set: zo = so = -999.999, psimin = 9.9e+50, imin,
// cpi, cij and ctmp untouched.
void predict(std::int32_t nmxsup, std::span<const double> xi, std::span<const double> yi,
             std::span<const double> zi, std::span<const double> si, std::int32_t nmxinp,
             std::int32_t ninp, double xo, double yo, double& zo, double& so,
             std::span<std::int32_t> isup, std::int32_t& nsup, std::span<double> cpi,
             std::span<double> cij, std::span<double> ctmp, std::int32_t nsupa,
             std::int32_t& imin, double& psimin, text::Unit& log);

}  // namespace collocation
