// The packed matrix routines as they were first written, one sum at a time:
// the reference for the routines that form two sums side by side.
#include "reference_matrix.hpp"

#include <cmath>
#include <cstdint>
#include <span>

#include "collocation/collocation.hpp"

namespace reference {

using collocation::at;

void dmfsd(std::span<double> a, std::int32_t n, std::int32_t /*kn*/, double eps,
           std::int32_t& ier) {
    if (n - 1 < 0) {
        ier = -1;
        return;
    }
    ier = 0;
    std::int32_t kpiv = 0;
    double dpiv = 0.0;
    for (std::int32_t k = 1; k <= n; ++k) {
        kpiv = kpiv + k;  // position of (k, k)
        std::int32_t ind = kpiv;
        const std::int32_t lend = k - 1;
        // The tolerance is kept in single precision: the diagonal element is
        // rounded to float, scaled by eps in double, and the product rounded
        // to float again.
        const float akk = static_cast<float>(at(a, kpiv));
        const float tol = std::fabs(static_cast<float>(eps * static_cast<double>(akk)));
        for (std::int32_t i = k; i <= n; ++i) {
            double dsum = 0.0;
            if (lend != 0) {
                for (std::int32_t l = 1; l <= lend; ++l) {
                    const std::int32_t lanf = kpiv - l;  // (k - l, k)
                    const std::int32_t lind = ind - l;   // (k - l, i)
                    dsum = dsum + at(a, lind) * at(a, lanf);
                }
            }
            dsum = at(a, ind) - dsum;
            if (i == k) {
                // Pivot test in single precision: the radicand rounded to
                // float, the difference formed in float.
                const float diff = static_cast<float>(dsum) - tol;
                if (!(diff > 0.0f)) {
                    if (dsum <= 0.0) {
                        ier = -1;
                        return;
                    }
                    if (ier <= 0) ier = k - 1;
                }
                dpiv = std::sqrt(dsum);
                at(a, kpiv) = dpiv;
                dpiv = 1.0 / dpiv;
            } else {
                // Multiplication by the reciprocal pivot, not a division.
                at(a, ind) = dsum * dpiv;
            }
            ind = ind + i;  // (k, i + 1)
        }
    }
}

void dsinv(std::span<double> a, std::int32_t n, std::int32_t kn, std::int32_t& ier) {
    const double eps = 1e-12;
    reference::dmfsd(a, n, kn, eps, ier);
    if (ier < 0) return;

    // Invert T in place, from the last row up: u_rr = 1/t_rr,
    // u_rq = -(sum over l = r+1..q of u_lq * t_rl) * u_rr.
    std::int32_t ipiv = n * (n + 1) / 2;
    std::int32_t ind = ipiv;
    for (std::int32_t i = 1; i <= n; ++i) {
        const double din = 1.0 / at(a, ipiv);
        at(a, ipiv) = din;
        std::int32_t min = n;
        const std::int32_t kend = i - 1;
        const std::int32_t lanf = n - kend;
        if (kend > 0) {
            std::int32_t j = ind;
            for (std::int32_t k = 1; k <= kend; ++k) {
                double work = 0.0;
                min = min - 1;
                std::int32_t lhor = ipiv;
                std::int32_t lver = j;
                for (std::int32_t l = lanf; l <= min; ++l) {
                    lver = lver + 1;
                    lhor = lhor + l;
                    work = work + at(a, lver) * at(a, lhor);
                }
                at(a, j) = -(work * din);
                j = j - min;
            }
        }
        ipiv = ipiv - min;
        ind = ind - 1;
    }

    // A^-1 = U U' in place, rows from the top: element (i, k) is the sum over
    // l = k..n of u_il * u_kl, stored after every product that reads its old value.
    for (std::int32_t i = 1; i <= n; ++i) {
        ipiv = ipiv + i;  // (i, i)
        std::int32_t j = ipiv;
        for (std::int32_t k = i; k <= n; ++k) {
            double work = 0.0;
            std::int32_t lhor = j;
            for (std::int32_t l = k; l <= n; ++l) {
                const std::int32_t lver = lhor + k - i;  // (k, l)
                work = work + at(a, lhor) * at(a, lver);
                lhor = lhor + l;
            }
            at(a, j) = work;
            j = j + k;
        }
    }
}

}  // namespace reference
