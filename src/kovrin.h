// The package's one .Call entry point, shared by its definition and the
// routine table so that the two cannot drift apart.
#ifndef KOVRIN_KOVRIN_H
#define KOVRIN_KOVRIN_H

#define R_NO_REMAP
#include <R_ext/Visibility.h>
#include <Rinternals.h>

extern "C" attribute_visible SEXP lbfgsCR_2(SEXP g, SEXP S, SEXP Y,
                                            SEXP gamma, SEXP n, SEXP m);

#endif
