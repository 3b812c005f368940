// The host frame around a two-loop kernel: conversion of the arguments,
// size and length checks, the six working allocations, protection, and one
// unprotect. The benchmarks put other kernels into the same frame.
#ifndef KOVRIN_FRAME_H
#define KOVRIN_FRAME_H

#define R_NO_REMAP
#include <Rinternals.h>

#include <climits>
#include <cstddef>

typedef void two_loop_kernel(const double *g, const double *S, const double *Y,
                             const double *gamma, std::ptrdiff_t n,
                             std::ptrdiff_t m, double *rho, double *alpha,
                             double *beta, double *Q, double *Z,
                             double *result);

void advise_huge_pages(double *x, R_xlen_t len);

// Every working length and column offset must fit a 32-bit int: n*(m+1),
// the length of Q and Z, may not exceed INT_MAX.
static void check_sizes(int n, int m, R_xlen_t len_g, R_xlen_t len_S,
                        R_xlen_t len_Y, R_xlen_t len_gamma) {
    // Negative sizes (NA included) are left to the allocator, which refuses
    // them; nothing is read before it does.
    if (n <= 0 || m < 0)
        return;
    // n*(m+1) > INT_MAX exactly when m >= floor(INT_MAX / n); no product is
    // formed that could overflow.
    if (m >= INT_MAX / n)
        Rf_error("n*(m+1) = %.0f exceeds the largest supported length %d",
                 (double) n * ((double) m + 1.0), INT_MAX);
    const R_xlen_t nm = (R_xlen_t) n * m;
    if (len_g < n)
        Rf_error("'g' must have at least n = %d elements, not %.0f",
                 n, (double) len_g);
    if (len_S < nm)
        Rf_error("'S' must have at least n*m = %.0f elements, not %.0f",
                 (double) nm, (double) len_S);
    if (len_Y < nm)
        Rf_error("'Y' must have at least n*m = %.0f elements, not %.0f",
                 (double) nm, (double) len_Y);
    if (len_gamma < 1)
        Rf_error("'gamma' must have at least 1 element, not 0");
}

static SEXP two_loop_frame(SEXP g, SEXP S, SEXP Y, SEXP gamma, SEXP n_,
                           SEXP m_, two_loop_kernel *kernel) {
    SEXP g_real = Rf_protect(Rf_coerceVector(g, REALSXP));
    const double *g_p = REAL(g_real);
    SEXP S_real = Rf_protect(Rf_coerceVector(S, REALSXP));
    const double *S_p = REAL(S_real);
    SEXP Y_real = Rf_protect(Rf_coerceVector(Y, REALSXP));
    const double *Y_p = REAL(Y_real);
    SEXP gamma_real = Rf_protect(Rf_coerceVector(gamma, REALSXP));
    const double *gamma_p = REAL(gamma_real);

    const int n = Rf_asInteger(n_);
    const int m = Rf_asInteger(m_);
    check_sizes(n, m, Rf_xlength(g_real), Rf_xlength(S_real),
                Rf_xlength(Y_real), Rf_xlength(gamma_real));

    // A negative m fails at rho and a negative n at Q, still negative here;
    // for n > 0 the checks above keep n*(m+1) within an int.
    const R_xlen_t stages = n > 0 ? (R_xlen_t) n * (m + 1) : n;
    SEXP rho = Rf_protect(Rf_allocVector(REALSXP, m));
    SEXP alpha = Rf_protect(Rf_allocVector(REALSXP, m));
    SEXP beta = Rf_protect(Rf_allocVector(REALSXP, m));
    SEXP Q = Rf_protect(Rf_allocVector(REALSXP, stages));
    SEXP Z = Rf_protect(Rf_allocVector(REALSXP, stages));
    SEXP result = Rf_protect(Rf_allocVector(REALSXP, n));

    advise_huge_pages(REAL(Q), stages);
    advise_huge_pages(REAL(Z), stages);
    kernel(g_p, S_p, Y_p, gamma_p, n, m, REAL(rho), REAL(alpha), REAL(beta),
           REAL(Q), REAL(Z), REAL(result));

    Rf_unprotect(10);
    return result;
}

#endif
