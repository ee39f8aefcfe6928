// Packed symmetric matrix routines. Every sum keeps the order of terms the
// routines were designed with, so inverses agree bit for bit with the sheets
// computed before. The work is done on the matrix spread out into rows, where
// the sums of a row's elements, each in its own order, are formed side by side
// in vector registers over whole vectors, up to four vectors a pass: against
// loops whose length the vectoriser had to work out at each row, 55,100
// against 31,100 instructions a call of BM_Dsinv25 and 239,000 against
// 126,000 for BM_Dsinv50 (callgrind), 5.4 against 2.1 us and 20.6 against
// 8.6 us (median of 5 repetitions, a loaded 2-core machine).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "collocation/collocation.hpp"

namespace collocation {
namespace {

constexpr std::size_t row_size = nmxsup;

// Element (r, c) of a square of rows, counted from 0.
inline double& el(Square& m, std::int32_t r, std::int32_t c) {
    return m[static_cast<std::size_t>(r) * row_size + static_cast<std::size_t>(c)];
}

// The packed upper triangle of `a` into the upper triangles of the rows of `m`, and back.
void spread(std::span<const double> a, std::int32_t n, Square& m) {
    std::size_t p = 0;
    for (std::int32_t c = 0; c < n; ++c)
        for (std::int32_t r = 0; r <= c; ++r) el(m, r, c) = a[p++];
}

void gather(Square& m, std::int32_t n, std::span<double> a) {
    std::size_t p = 0;
    for (std::int32_t c = 0; c < n; ++c)
        for (std::int32_t r = 0; r <= c; ++r) a[p++] = el(m, r, c);
}

// Four sums side by side. The kernels run over whole vectors from the first
// element a row needs; the lanes outside an element's sum (past column n, or
// below the diagonal of U) fall on zeros kept in the work rows, so they
// compute only 0 * t + 0, t an element the plain loops multiply too, and
// raise no flag the plain loops would not; a sum never holds -0, so adding
// those zeros changes no bit.
using v4 = double __attribute__((vector_size(32)));
// The helpers that take or give a v4 are inlined into each build of a kernel, so no v4
// crosses a call between code built for different processors.
#pragma GCC diagnostic ignored "-Wpsabi"
constexpr std::size_t lanes = 4;
constexpr std::size_t max_vectors = 4;  // accumulators held in registers; 3 or 6 cost more

[[gnu::always_inline]] inline v4 load(const double* p) {
    v4 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// Only the `valid` first lanes are stored: the rest lie outside the matrix.
[[gnu::always_inline]] inline void store(double* p, const v4& x, std::size_t valid) {
    if (valid >= lanes) {
        std::memcpy(p, &x, sizeof x);
        return;
    }
    p[0] = x[0];
    if (valid > 1) p[1] = x[1];
    if (valid > 2) p[2] = x[2];
}

inline std::size_t vectors(std::size_t count) { return (count + lanes - 1) / lanes; }

// A matrix of order up to 50 in rows with room for the last vector of a row:
// columns n to n + 2 and, where a kernel reads them, the lower triangle are 0.
constexpr std::size_t stride = 56;
struct Work {
    alignas(32) std::array<double, nmxsup * stride> v;
    double* row(std::size_t r) { return &v[r * stride]; }
};

// The sums of V vectors, from 0: `terms` times, add row * t, then step to the
// next row and the next t. Two terms a pass: 5% fewer instructions in
// invert_square at order 25, 8% at order 50 (callgrind).
template <std::size_t V>
[[gnu::always_inline]] inline void sums(const double* row, std::ptrdiff_t row_step, const double* t,
                                        std::ptrdiff_t t_step, std::size_t terms, v4* s) {
    v4 acc[V] = {};
    // A signed count, so that the compiler may step the addresses.
#pragma GCC unroll 2
    for (std::ptrdiff_t at = 0; at < static_cast<std::ptrdiff_t>(terms); ++at) {
        const double tm = t[at * t_step];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < V; ++j) acc[j] = acc[j] + load(row + at * row_step + j * lanes) * tm;
    }
    for (std::size_t j = 0; j < V; ++j) s[j] = acc[j];
}

// Calls block(V, c, out) with V, the number of vectors of the block, as a constant.
template <std::size_t V, class Block>
[[gnu::always_inline]] inline void sized(std::size_t vs, std::size_t c, v4* out, Block& block) {
    if constexpr (V > 1) {
        if (vs < V) {
            sized<V - 1>(vs, c, out, block);
            return;
        }
    }
    block(std::integral_constant<std::size_t, V>{}, c, out);
}

// Calls block(V, c, s + j) for blocks of up to max_vectors vectors covering
// columns [from, from + 4 nv), c the block's first column.
template <class Block>
[[gnu::always_inline]] inline void in_blocks(std::size_t from, std::size_t nv, v4* s, Block block) {
    for (std::size_t j = 0; j < nv; j += max_vectors) sized<max_vectors>(nv - j, from + j * lanes, s + j, block);
}

// Zeros, then row r of the upper triangle of `m` (columns r..n-1).
void load_rows(const Square& m, std::size_t n, Work& w) {
    const std::size_t width = vectors(n + lanes - 1) * lanes;
    for (std::size_t r = 0; r < n; ++r) {
        double* row = w.row(r);
        for (std::size_t c = 0; c < width; c += lanes) store(row + c, v4{}, lanes);
        const double* from = &m[r * row_size];
        for (std::size_t c = r; c < n; ++c) row[c] = from[c];
    }
}

// The factor T (A = T'T) in place of the upper triangle of `w`: row k of T is
// (A(k, i) - sum over l = 1..k of T(k - l, i) T(k - l, k)) / T(k, k), the sum
// taken from the row above k upwards. ier as dmfsd.
[[gnu::always_inline]] inline void factor(Work& w, std::size_t n, double eps, std::int32_t& ier) {
    ier = 0;
    std::array<v4, nmxsup / lanes + 1> s;
    for (std::size_t k = 0; k < n; ++k) {
        double* row = w.row(k);
        // The tolerance is kept in single precision: the diagonal element is
        // rounded to float, scaled by eps in double, and the product rounded
        // to float again.
        const float akk = static_cast<float>(row[k]);
        const float tol = std::fabs(static_cast<float>(eps * static_cast<double>(akk)));
        // One sum, in order; apart from the row so that a failed pivot ends
        // the work before any other product of this step is formed.
        double dsum = 0.0;
        for (std::size_t r = k; r-- > 0;) dsum = dsum + w.row(r)[k] * w.row(r)[k];
        dsum = row[k] - dsum;
        // Pivot test in single precision: the radicand rounded to float, the
        // difference formed in float.
        const float diff = static_cast<float>(dsum) - tol;
        if (!(diff > 0.0f)) {
            if (dsum <= 0.0) {
                ier = -1;
                return;
            }
            if (ier <= 0) ier = static_cast<std::int32_t>(k);
        }
        double dpiv = std::sqrt(dsum);
        row[k] = dpiv;
        dpiv = 1.0 / dpiv;
        const std::size_t from = k + 1, count = n - from, nv = vectors(count);
        // s(i) = sum over r = k-1 down to 0 of T(r, i) T(r, k).
        const auto step = -static_cast<std::ptrdiff_t>(stride);
        in_blocks(from, nv, s.data(), [&](auto v, std::size_t c, v4* out) [[gnu::always_inline]] {
            if (k == 0) {
                for (std::size_t j = 0; j < v; ++j) out[j] = v4{};
                return;
            }
            sums<v>(w.row(k - 1) + c, step, w.row(k - 1) + k, step, k, out);
        });
        // Multiplication by the reciprocal pivot, not a division.
        for (std::size_t j = 0; j < nv; ++j) {
            double* at = row + from + j * lanes;
            store(at, (load(at) - s[j]) * dpiv, count - j * lanes);
        }
    }
}

// T^-1 = U in place, from the last row up: u_rr = 1/t_rr and
// u_rq = -((sum over m = r+1..q of u_mq t_rm) u_rr), the sum in rising m.
[[gnu::always_inline]] inline void invert_factor(Work& w, std::size_t n) {
    std::array<v4, nmxsup / lanes + 1> s;
    for (std::size_t r = n; r-- > 0;) {
        double* row = w.row(r);
        const double din = 1.0 / row[r];
        row[r] = din;
        const std::size_t from = r + 1, count = n - from, nv = vectors(count);
        // w(q) = sum over k = r+1..n-1 of U(k, q) T(r, k) in rising k. U(k, q)
        // is 0 for q < k: the rows past a block add only zeros and are skipped.
        in_blocks(from, nv, s.data(), [&](auto v, std::size_t c, v4* out) [[gnu::always_inline]] {
            const std::size_t last = std::min(c + v * lanes, n);
            sums<v>(w.row(from) + c, stride, row + from, 1, last - from, out);
        });
        for (std::size_t j = 0; j < nv; ++j) store(row + from + j * lanes, -(s[j] * din), count - j * lanes);
    }
}

// Whether every element of U is finite. The product multiplies an element of
// U by the zeros of other lanes, and 0 * inf would raise the invalid flag
// where the plain loops raise none. The zeros of the rows are tested too: so
// the test runs over whole vectors.
[[gnu::always_inline]] inline bool finite_rows(Work& u, std::size_t n) {
    // Adding the lowest exponent bit to the exponent bits carries into the
    // top bit only when they are all set: inf or NaN.
    constexpr std::uint64_t exponent = 0x7ff0000000000000u, lowest = 0x0010000000000000u;
    const std::size_t width = vectors(n + lanes - 1) * lanes;
    std::uint64_t carries = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double* row = u.row(r);
        for (std::size_t c = 0; c < width; ++c) carries |= (std::bit_cast<std::uint64_t>(row[c]) & exponent) + lowest;
    }
    return (carries >> 63) == 0;
}

// A^-1 = U U' into the whole of `inv`: element (i, k), i <= k, is the sum
// over l = k..n of u_il u_kl in rising l. The columns of U are laid out as
// rows first (cols), so that the sums of a row are formed side by side.
[[gnu::always_inline]] inline void product(Work& u, std::size_t n, Work& cols, Square& inv) {
    const std::size_t width = vectors(n + lanes - 1) * lanes;
    for (std::size_t l = 0; l < n; ++l) {
        double* col = cols.row(l);
        for (std::size_t c = 0; c < width; c += lanes) store(col + c, v4{}, lanes);
        for (std::size_t k = 0; k <= l; ++k) col[k] = u.row(k)[l];
    }
    std::array<v4, nmxsup / lanes + 1> s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t count = n - i, nv = vectors(count);
        // Element (i, k): sum over l = i..n-1 of U(i, l) U(k, l) in rising l.
        // cols(l, k) = U(k, l) is 0 for k > l: the rows above a block add
        // only zeros and are skipped.
        in_blocks(i, nv, s.data(), [&](auto v, std::size_t c, v4* out) [[gnu::always_inline]] {
            sums<v>(cols.row(c) + c, stride, u.row(i) + c, 1, n - c, out);
        });
        for (std::size_t j = 0; j < nv; ++j) store(&inv[i * row_size + i + j * lanes], s[j], count - j * lanes);
    }
}

// The same sums one at a time, for a U with an element that is not finite.
void product_one_by_one(Work& u, std::size_t n, Square& inv) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i; k < n; ++k) {
            double sum = 0.0;
            for (std::size_t l = k; l < n; ++l) sum = sum + u.row(i)[l] * u.row(k)[l];
            inv[i * row_size + k] = sum;
        }
}

// The stages after the factor: U, then A^-1 = U U'.
[[gnu::always_inline]] inline void invert_rest(Work& u, std::size_t n, Square& inv) {
    invert_factor(u, n);
    if (finite_rows(u, n)) {
        Work cols;
        product(u, n, cols, inv);
    } else {
        product_one_by_one(u, n, inv);
    }
}

// Each kernel built twice, for processors with AVX2 and for any, and chosen
// at the first call: a choice the loader made (target_clones) would run
// before a sanitizer's runtime is ready.
[[gnu::target("avx2")]] void factor_avx2(Work& w, std::size_t n, double eps, std::int32_t& ier) {
    factor(w, n, eps, ier);
}
void factor_any(Work& w, std::size_t n, double eps, std::int32_t& ier) { factor(w, n, eps, ier); }
[[gnu::target("avx2")]] void invert_rest_avx2(Work& u, std::size_t n, Square& inv) { invert_rest(u, n, inv); }
void invert_rest_any(Work& u, std::size_t n, Square& inv) { invert_rest(u, n, inv); }

bool avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

void factor_here(Work& w, std::size_t n, double eps, std::int32_t& ier) {
    (avx2() ? factor_avx2 : factor_any)(w, n, eps, ier);
}

}  // namespace

void dmfsd(std::span<double> a, std::int32_t n, std::int32_t /*kn*/, double eps, std::int32_t& ier) {
    if (n - 1 < 0) {
        ier = -1;
        return;
    }
    Square m;
    spread(a, n, m);
    Work w;
    const auto order = static_cast<std::size_t>(n);
    load_rows(m, order, w);
    factor_here(w, order, eps, ier);
    if (ier < 0) return;
    for (std::size_t r = 0; r < order; ++r)
        for (std::size_t c = r; c < order; ++c) m[r * row_size + c] = w.row(r)[c];
    gather(m, n, a);
}

void invert_square(Square& m, std::int32_t n, Square& inv, std::int32_t& ier) {
    if (n - 1 < 0) {
        ier = -1;
        return;
    }
    const auto order = static_cast<std::size_t>(n);
    Work u;
    load_rows(m, order, u);
    factor_here(u, order, 1e-12, ier);
    if (ier < 0) return;
    (avx2() ? invert_rest_avx2 : invert_rest_any)(u, order, inv);
    for (std::size_t i = 0; i < order; ++i)
        for (std::size_t k = 0; k < i; ++k) inv[i * row_size + k] = inv[k * row_size + i];
}

void dsinv(std::span<double> a, std::int32_t n, std::int32_t /*kn*/, std::int32_t& ier) {
    Square m, inv;
    if (n >= 1) spread(a, n, m);
    invert_square(m, n, inv, ier);
    if (ier >= 0) gather(inv, n, a);
}

}  // namespace collocation
