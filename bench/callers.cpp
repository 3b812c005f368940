// The transcription below is checked bit for bit against the package's
// routine, so it is compiled without contraction, as the package is.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Callers for the benchmark, each but the last in the package's own host
// frame: a literal transcription of the recursion (five passes a pair), the
// floor that any implementation of the routine's contract must pay, and the
// fastest kernel that does not keep the contract (in fast.cpp).
#include "../src/frame.h"
#include "../src/huge_pages.cpp"

typedef std::ptrdiff_t len_t;

static double dot(const double *x, const double *y, len_t n) {
    double sum = 0.0;
    for (len_t j = 0; j < n; ++j)
        sum = sum + x[j] * y[j];
    return sum;
}

static void literal(const double *g, const double *S, const double *Y,
                    const double *gamma, len_t n, len_t m, double *rho,
                    double *alpha, double *beta, double *Q, double *Z,
                    double *result) {
    for (len_t i = 0; i < m; ++i)
        rho[i] = 1.0 / dot(Y + i * n, S + i * n, n);
    double *q_last = Q + m * n;
    for (len_t j = 0; j < n; ++j)
        q_last[j] = g[j];
    for (len_t i = m - 1; i >= 0; --i) {
        const double *s = S + i * n, *y = Y + i * n, *q_next = Q + (i + 1) * n;
        double *q = Q + i * n;
        alpha[i] = dot(s, q_next, n) * rho[i];
        for (len_t j = 0; j < n; ++j)
            q[j] = q_next[j] - alpha[i] * y[j];
    }
    for (len_t j = 0; j < n; ++j)
        Z[j] = gamma[0] * Q[j];
    for (len_t i = 0; i < m; ++i) {
        const double *s = S + i * n, *y = Y + i * n, *z = Z + i * n;
        double *z_next = Z + (i + 1) * n;
        beta[i] = rho[i] * dot(y, z, n);
        for (len_t j = 0; j < n; ++j)
            z_next[j] = (alpha[i] - beta[i]) * s[j] + z[j];
    }
    const double *z_last = Z + m * n;
    for (len_t j = 0; j < n; ++j)
        result[j] = z_last[j];
}

// No product at all: one write of every element of Q and Z, and two strictly
// sequential sums over the n*m products of S and Y, one after the other as
// the two loops of the recursion must be.
static void floor_kernel(const double *g, const double *S, const double *Y,
                         const double *, len_t n, len_t m, double *,
                         double *, double *, double *Q, double *Z,
                         double *result) {
    const len_t nm = n * m;
    double first = 0.0;
    for (len_t k = 0; k < nm; ++k) {
        const double p = S[k] * Y[k];
        Q[k] = p;
        first = first + p;
    }
    for (len_t j = 0; j < n; ++j)
        Q[nm + j] = g[j];
    double second = 0.0;
    for (len_t k = 0; k < nm; ++k) {
        const double p = Y[k] * S[k] + first;
        Z[k] = p;
        second = second + p;
    }
    for (len_t j = 0; j < n; ++j)
        Z[nm + j] = second;
    for (len_t j = 0; j < n; ++j)
        result[j] = Z[nm + j];
}

extern "C" SEXP bench_literal(SEXP g, SEXP S, SEXP Y, SEXP gamma, SEXP n,
                              SEXP m) {
    return two_loop_frame(g, S, Y, gamma, n, m, literal);
}

extern "C" SEXP bench_floor(SEXP g, SEXP S, SEXP Y, SEXP gamma, SEXP n,
                            SEXP m) {
    return two_loop_frame(g, S, Y, gamma, n, m, floor_kernel);
}
