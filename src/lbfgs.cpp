/*
 * Joins the R-free kernel to .Call.
 */
#include "kovrin.h"
#include "frame.h"
#include "two_loop.h"

extern "C" SEXP lbfgsCR_2(SEXP g, SEXP S, SEXP Y, SEXP gamma, SEXP n,
                          SEXP m) {
    // The frame coerces arguments and checks lengths before two_loop runs.
    return two_loop_frame(g, S, Y, gamma, n, m, two_loop);
}
