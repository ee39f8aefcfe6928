// Covariance model and spherical distance, support-point search and prediction.
// Each formula keeps its operation order, one rounded double operation at a
// time, so results agree bit for bit with the sheets computed before.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "collocation/collocation.hpp"
#include "text/text.hpp"

namespace collocation {

namespace {

// Element p of an array whose positions count from 1.
template <typename T>
inline T& at(std::span<T> v, std::int32_t p) {
    return v[static_cast<std::size_t>(p - 1)];
}

}  // namespace

double dis(double x0, double y0, double x1, double y1) {
    const double rad = 0.017453292519943295;
    const double cpsi = std::sin(y0 * rad) * std::sin(y1 * rad) +
                        (std::cos(y0 * rad) * std::cos(y1 * rad)) * std::cos((x1 - x0) * rad);
    if (cpsi > 1.0) {
        // Up to the window the excess is rounding in the products: distance 0.
        if (cpsi < 1.00000000001) return 0.0;
        text::write(text::console(), {text::lit(" * cos(psi) > 1 ")});
        text::stop(" ");
    }
    return std::acos(cpsi) / rad;
}

double cf(double dis) {
    const double c0 = 30.0;
    const double d = 0.288;
    const double fac = std::pow(dis / d, 1.5);
    return ((1.0 - fac) * c0) * std::exp(-fac);
}

void predict(std::int32_t nmxsup, std::span<const double> xi, std::span<const double> yi,
             std::span<const double> zi, std::span<const double> si, std::int32_t /*nmxinp*/,
             std::int32_t ninp, double xo, double yo, double& zo, double& so,
             std::span<std::int32_t> isup, std::int32_t& nsup, std::span<double> cpi,
             std::span<double> cij, std::span<double> ctmp, std::int32_t nsupa,
             std::int32_t& imin, double& psimin, text::Unit& log) {
    // ---- Search for the support set: every pass scans the whole table afresh.
    std::int32_t nit = 0;
    double rp = 0.0;
    for (;;) {
        rp = static_cast<double>(nit) * 0.000899361;
        if (rp > 1.0) text::stop(" rp >>> ");
        nsup = 0;
        psimin = 9.9e+50;
        bool full = false;
        for (std::int32_t i = 1; i <= ninp; ++i) {
            // Box first (no latitude factor on the longitude), then distance;
            // every test is strict.
            if (!(std::fabs(at(xi, i) - xo) < rp)) continue;
            if (!(std::fabs(at(yi, i) - yo) < rp)) continue;
            const double psi = dis(xo, yo, at(xi, i), at(yi, i));
            if (!(psi < rp)) continue;
            if (nsup >= nmxsup) {
                // Full and one more qualifies: end at once, the pass not counted.
                nsup = nmxsup;
                full = true;
                break;
            }
            nsup = nsup + 1;
            at(isup, nsup) = i;
            if (psi < psimin) {
                psimin = psi;
                imin = i;
            }
        }
        if (full || nsup == nmxsup) break;
        nit = nit + 1;
        if (!(nsup < nsupa)) break;
    }

    const auto search_record = [&](text::Unit& u) {
        text::write(u,
                    {text::lit("  iteraties = "), text::I(6), text::rec_end,
                     text::lit("  rp        = "), text::F(8, 4), text::lit(" km"), text::rec_end,
                     text::lit("  nsup      = "), text::I(6)},
                    {nit, rp * 111.19, nsup});
    };
    search_record(text::console());
    search_record(log);

    // ---- Empty support set.
    if (nsup <= 0) {
        zo = -999.999;
        so = -999.999;
        return;
    }

    // ---- Covariances and inversion.
    for (std::int32_t i = 1; i <= nsup; ++i) {
        const std::int32_t ki = at(isup, i);
        at(cpi, i) = cf(dis(xo, yo, at(xi, ki), at(yi, ki)));
        for (std::int32_t j = i; j <= nsup; ++j) {
            const std::int32_t kj = at(isup, j);
            at(cij, indexn(i, j)) = cf(dis(at(xi, ki), at(yi, ki), at(xi, kj), at(yi, kj)));
        }
    }
    for (std::int32_t i = 1; i <= nsup; ++i) {
        const std::int32_t ki = at(isup, i);
        at(cij, indexn(i, i)) = at(cij, indexn(i, i)) + at(si, ki) * at(si, ki);
    }
    std::int32_t ier = 0;
    dsinv(cij, nsup, nmxsup, ier);
    if (ier < 0) {
        text::write(text::console(), {text::lit(" * singular matrix in dsinv() ")});
        text::write(log, {text::lit(" * singular matrix in dsinv() ")});
        text::stop(" ");
    }
    if (ier > 0) {
        text::write(text::console(),
                    {text::lit(" * ier = "), text::I(4), text::lit(" unstable inversion ")}, {ier});
        text::write(log, {text::lit(" * ier = "), text::I(4), text::lit(" unstable inversion ")},
                    {ier});
    }

    // ---- Weights and prediction.
    zo = 0.0;
    so = 0.0;
    for (std::int32_t i = 1; i <= nsup; ++i) {
        at(ctmp, i) = 0.0;
        for (std::int32_t j = 1; j <= nsup; ++j) {
            at(ctmp, i) = at(ctmp, i) + at(cij, indexn(j, i)) * at(cpi, j);
        }
    }
    for (std::int32_t i = 1; i <= nsup; ++i) {
        zo = zo + at(zi, at(isup, i)) * at(ctmp, i);
        so = so - at(cpi, i) * at(ctmp, i);
    }
    so = cf(0.0) + so;
    // A variance of zero or less is kept as it is, without a square root.
    if (so > 0.0) so = std::sqrt(so);
}

}  // namespace collocation
