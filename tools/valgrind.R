# A focused script for valgrind's memcheck: calls that compute, with every
# input longer than R's small-vector pools, and calls that are refused.
#
#   R -d "valgrind --error-exitcode=3" --vanilla -f tools/valgrind.R
lib <- Sys.getenv("KOVRIN_TEST_LIB")
suppressPackageStartupMessages(
  library(kovrin, lib.loc = if (nzchar(lib)) c(lib, .libPaths()))
)
routine <- function(...) .Call("lbfgsCR_2", ..., PACKAGE = "kovrin")
refused <- function(expr) {
  tryCatch({ expr; stop("a call that must be refused returned") },
           error = function(e) if (grepl("must be refused", conditionMessage(e))) stop(e))
}

set.seed(7)
n <- 40L
for (m in c(0L, 1L, 3L, 8L)) {
  S <- matrix(rnorm(n * m), n, m)
  Y <- S * runif(n * m, 0.5, 2)
  g <- rnorm(n)
  stopifnot(length(routine(g, S, Y, 0.5, n, m)) == n)
  # Converted inputs, and inputs longer than needed.
  stopifnot(length(routine(as.integer(round(10 * g)), S > 0, Y, 1L, n, m)) == n)
  stopifnot(length(routine(c(g, 1:30), c(S, 1:30), c(Y, 1:30), c(2, 3), n, m)) == n)
  # Zero curvature and non-finite values.
  if (m > 0) {
    Z <- Y
    Z[, 1] <- 0
    stopifnot(all(!is.finite(routine(g, S, Z, 0.5, n, m))))
  }
}
stopifnot(length(routine(NULL, NULL, NULL, NULL, 0L, 5L)) == 0)
stopifnot(length(lbfgs_product(matrix(rnorm(3 * n), n), matrix(rnorm(2 * n), n),
                               matrix(rnorm(2 * n), n), 0.3)) == 3 * n)

g <- rnorm(n); S <- rnorm(3 * n); Y <- rnorm(3 * n)
refused(routine(g[-1], S, Y, 1, n, 3L))
refused(routine(g, S[-1], Y, 1, n, 3L))
refused(routine(g, S, Y[-1], 1, n, 3L))
refused(routine(g, S, Y, numeric(0), n, 3L))
refused(routine(g, S, Y, 1, 2^30, 1024L))
refused(routine(g, S, Y, 1, -1L, 3L))
refused(routine(g, S, Y, 1, n, NA))
refused(routine(new.env(), S, Y, 1, n, 3L))
refused(routine(g, S, function(x) x, 1, n, 3L))
cat("valgrind script: all calls done\n")
