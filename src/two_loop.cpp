// Results must be the same bits everywhere, so every multiplication and
// addition is rounded on its own: contraction into fused multiply-add is
// switched off here, ahead of everything, because users' compiler flags come
// after the package's and GCC (on FMA targets) and clang contract by default.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__FAST_MATH__)
#error "kovrin computes exact, reproducible sums and cannot be built with -ffast-math"
#endif
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "kovrin needs double arithmetic evaluated in double precision (FLT_EVAL_METHOD 0)"
#endif

#include "two_loop.h"

typedef std::ptrdiff_t len_t;

// Strictly sequential dot product from +0.0, x[j] the left operand.
static double dot(const double *x, const double *y, len_t n) {
    double sum = 0.0;
    for (len_t j = 0; j < n; ++j)
        sum = sum + x[j] * y[j];
    return sum;
}

void two_loop(const double *g, const double *S, const double *Y,
              const double *gamma, len_t n, len_t m,
              double *rho, double *alpha, double *beta, double *Q, double *Z,
              double *result) {
    for (len_t i = 0; i < m; ++i)
        rho[i] = 1.0 / dot(Y + i * n, S + i * n, n);

    double *q_last = Q + m * n;
    for (len_t j = 0; j < n; ++j)
        q_last[j] = g[j];

    for (len_t i = m - 1; i >= 0; --i) {
        const double *s = S + i * n, *y = Y + i * n;
        const double *q_next = Q + (i + 1) * n;
        double *q = Q + i * n;
        alpha[i] = dot(s, q_next, n) * rho[i];
        for (len_t j = 0; j < n; ++j)
            q[j] = q_next[j] - alpha[i] * y[j];
    }

    for (len_t j = 0; j < n; ++j)
        Z[j] = gamma[0] * Q[j];

    for (len_t i = 0; i < m; ++i) {
        const double *s = S + i * n, *y = Y + i * n;
        const double *z = Z + i * n;
        double *z_next = Z + (i + 1) * n;
        beta[i] = rho[i] * dot(y, z, n);
        const double step = alpha[i] - beta[i];
        for (len_t j = 0; j < n; ++j)
            z_next[j] = step * s[j] + z[j];
    }

    const double *z_last = Z + m * n;
    for (len_t j = 0; j < n; ++j)
        result[j] = z_last[j];
}
