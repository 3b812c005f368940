// The L-BFGS two-loop recursion on plain arrays; knows nothing of R.
#ifndef KOVRIN_TWO_LOOP_H
#define KOVRIN_TWO_LOOP_H

#include <cstddef>

// Computes H*g for the L-BFGS matrix built from the m pairs in the columns
// of the n x m matrices S and Y (oldest first) over the initial matrix
// gamma[0]*I. rho, alpha and beta hold m values, Q and Z n*(m+1), result n;
// every stage of both loops keeps a column of Q or Z of its own. gamma is
// read only when n > 0.
void two_loop(const double *g, const double *S, const double *Y,
              const double *gamma, std::ptrdiff_t n, std::ptrdiff_t m,
              double *rho, double *alpha, double *beta, double *Q, double *Z,
              double *result);

#endif
