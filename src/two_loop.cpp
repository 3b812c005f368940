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

// clang's -ffp-contract=fast fuses across statements and disregards every
// pragma, so under clang each product that meets an addition also passes
// through an empty asm statement that keeps it in a register: the optimizer
// cannot see through it, so it cannot fuse the two. No instruction results.
#if defined(__clang__) && defined(__x86_64__)
static inline double rounded(double x) {
    __asm__("" : "+x"(x));
    return x;
}
#elif defined(__clang__) && defined(__aarch64__)
static inline double rounded(double x) {
    __asm__("" : "+w"(x));
    return x;
}
#else
static inline double rounded(double x) { return x; }
#endif

// Unrolling halves the loop bookkeeping, which otherwise competes with the
// loads and stores for the issue slots between two additions of a chain.
#if defined(__GNUC__)
#define KOVRIN_UNROLL _Pragma("GCC unroll 4")
#else
#define KOVRIN_UNROLL
#endif

// Q and Z come fresh from R's heap on every call, so the first write to each
// of their cache lines misses. The first loop writes the columns of Q from
// the last to the first, a new stream every pass, which the hardware
// prefetcher picks up only after several misses: costly when columns are
// short. So each pass first asks for the head of the column the next pass
// will write. A hint only: it stays within the column and stores nothing.
static inline void prefetch_for_write(double *x, len_t n) {
#if defined(__GNUC__)
    const len_t head = n < 128 ? n : 128;
    for (len_t j = 0; j < head; j += 8)
        __builtin_prefetch(x + j, 1);
#else
    (void) x;
    (void) n;
#endif
}

// Every sum below is a single chain of additions from +0.0, so the time of
// the recursion is set by the latency of 2m chains of n additions, one after
// another. Each pass over the data therefore carries a chain and does every
// other piece of work that reads the same index alongside it: the update of
// one stage, the dot product of the next, and the curvature sum of the pair.
// Every stage still gets a column of its own, and every expression keeps the
// grouping and the operand order of the recursion as written.

// Column m of Q is g; sums s.g for alpha and y.s for rho of the newest pair.
static void copy_pass(const double *g, const double *s, const double *y,
                      double *q, len_t n, double *alpha_sum, double *rho_sum) {
    double a = 0.0, r = 0.0;
    KOVRIN_UNROLL
    for (len_t j = 0; j < n; ++j) {
        const double qj = g[j];
        q[j] = qj;
        a = a + rounded(s[j] * qj);
        r = r + rounded(y[j] * s[j]);
    }
    *alpha_sum = a;
    *rho_sum = r;
}

// q = q_next - alpha_next*y_next, then the sums s.q and y.s of the pair
// below.
static void down_pass(const double *q_next, double alpha_next,
                      const double *y_next, const double *s, const double *y,
                      double *q, len_t n, double *alpha_sum, double *rho_sum) {
    double a = 0.0, r = 0.0;
    KOVRIN_UNROLL
    for (len_t j = 0; j < n; ++j) {
        const double qj = q_next[j] - rounded(alpha_next * y_next[j]);
        q[j] = qj;
        a = a + rounded(s[j] * qj);
        r = r + rounded(y[j] * s[j]);
    }
    *alpha_sum = a;
    *rho_sum = r;
}

// The last stage of the first loop, q_0, its scaling z_0 = gamma*q_0, and
// the sum y_0.z_0 for beta_0.
static double turn_pass(const double *q_next, double alpha_next,
                        const double *y_next, double gamma, double *q,
                        double *z, len_t n) {
    double b = 0.0;
    KOVRIN_UNROLL
    for (len_t j = 0; j < n; ++j) {
        const double qj = q_next[j] - rounded(alpha_next * y_next[j]);
        q[j] = qj;
        const double zj = gamma * qj;
        z[j] = zj;
        b = b + rounded(y_next[j] * zj);
    }
    return b;
}

// z_next = step*s + z, then the sum y.z_next for the next beta.
static double up_pass(const double *z, double step, const double *s,
                      const double *y, double *z_next, len_t n) {
    double b = 0.0;
    KOVRIN_UNROLL
    for (len_t j = 0; j < n; ++j) {
        const double zj = rounded(step * s[j]) + z[j];
        z_next[j] = zj;
        b = b + rounded(y[j] * zj);
    }
    return b;
}

// The last stage of the second loop, written to Z and to the result.
static void last_pass(const double *z, double step, const double *s,
                      double *z_next, double *result, len_t n) {
    KOVRIN_UNROLL
    for (len_t j = 0; j < n; ++j) {
        const double zj = rounded(step * s[j]) + z[j];
        z_next[j] = zj;
        result[j] = zj;
    }
}

void two_loop(const double *g, const double *S, const double *Y,
              const double *gamma, len_t n, len_t m,
              double *rho, double *alpha, double *beta, double *Q, double *Z,
              double *result) {
    // With n = 0 every coefficient would be Inf or NaN and none of them
    // could reach the empty result; skipping them keeps such a call from
    // touching 3m doubles, up to 48 GiB, for nothing.
    if (n == 0)
        return;
    const double scale = gamma[0];
    if (m == 0) {
        KOVRIN_UNROLL
        for (len_t j = 0; j < n; ++j) {
            const double qj = g[j];
            Q[j] = qj;
            const double zj = scale * qj;
            Z[j] = zj;
            result[j] = zj;
        }
        return;
    }

    // The coefficients pass from one stage to the next in locals: a store
    // to alpha or beta followed by a load back would sit on the chain.
    double alpha_sum, rho_sum, alpha_next = 0.0;
    prefetch_for_write(Q + m * n, n);
    for (len_t i = m - 1; i >= 0; --i) {
        const double *s = S + i * n, *y = Y + i * n;
        // The next pass writes column i of Q (and, after the last, Z's first).
        prefetch_for_write(Q + i * n, n);
        if (i == 0)
            prefetch_for_write(Z, n);
        if (i == m - 1)
            copy_pass(g, s, y, Q + m * n, n, &alpha_sum, &rho_sum);
        else
            down_pass(Q + (i + 2) * n, alpha_next, Y + (i + 1) * n, s, y,
                      Q + (i + 1) * n, n, &alpha_sum, &rho_sum);
        const double rho_i = 1.0 / rho_sum;
        alpha_next = alpha_sum * rho_i;
        rho[i] = rho_i;
        alpha[i] = alpha_next;
    }

    // Each pass of the second loop writes the next column of Z, the last
    // one the result as well.
    prefetch_for_write(Z + n, n);
    if (m == 1)
        prefetch_for_write(result, n);
    double beta_sum = turn_pass(Q + n, alpha_next, Y, scale, Q, Z, n);
    for (len_t i = 0; i < m; ++i) {
        const double beta_i = rho[i] * beta_sum;
        beta[i] = beta_i;
        const double step = alpha[i] - beta_i;
        const double *s = S + i * n, *z = Z + i * n;
        if (i + 1 < m)
            prefetch_for_write(Z + (i + 2) * n, n);
        if (i + 2 == m)
            prefetch_for_write(result, n);
        if (i + 1 < m)
            beta_sum = up_pass(z, step, s, Y + (i + 1) * n, Z + (i + 1) * n, n);
        else
            last_pass(z, step, s, Z + m * n, result, n);
    }
}
