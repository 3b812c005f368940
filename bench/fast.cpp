// The fastest two-loop kernel that does not keep the package's contract:
// dot products split over four accumulators and reassociated, vectors
// updated in place, O(n) working storage, and whatever contraction into
// fused multiply-add the compiler likes. It shows what exactness costs.
#define R_NO_REMAP
#include <Rinternals.h>
#include <cstddef>

typedef std::ptrdiff_t len_t;

static double fast_dot(const double *x, const double *y, len_t n) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    len_t j = 0;
    for (; j + 4 <= n; j += 4) {
        a0 += x[j] * y[j];
        a1 += x[j + 1] * y[j + 1];
        a2 += x[j + 2] * y[j + 2];
        a3 += x[j + 3] * y[j + 3];
    }
    for (; j < n; ++j)
        a0 += x[j] * y[j];
    return (a0 + a1) + (a2 + a3);
}

extern "C" SEXP bench_fast(SEXP g_, SEXP S_, SEXP Y_, SEXP gamma_, SEXP n_,
                           SEXP m_) {
    const len_t n = Rf_asInteger(n_), m = Rf_asInteger(m_);
    const double *S = REAL(S_), *Y = REAL(Y_), *g = REAL(g_);
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    SEXP coef = Rf_protect(Rf_allocVector(REALSXP, 2 * m));
    double *q = REAL(out), *rho = REAL(coef), *alpha = rho + m;
    for (len_t j = 0; j < n; ++j)
        q[j] = g[j];
    for (len_t i = m - 1; i >= 0; --i) {
        const double *s = S + i * n, *y = Y + i * n;
        rho[i] = 1.0 / fast_dot(y, s, n);
        alpha[i] = rho[i] * fast_dot(s, q, n);
        for (len_t j = 0; j < n; ++j)
            q[j] -= alpha[i] * y[j];
    }
    const double gamma = REAL(gamma_)[0];
    for (len_t j = 0; j < n; ++j)
        q[j] *= gamma;
    for (len_t i = 0; i < m; ++i) {
        const double *s = S + i * n, *y = Y + i * n;
        const double step = alpha[i] - rho[i] * fast_dot(y, q, n);
        for (len_t j = 0; j < n; ++j)
            q[j] += step * s[j];
    }
    Rf_unprotect(2);
    return out;
}
