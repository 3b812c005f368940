# lbfgs_minimize() beside optim(method = "L-BFGS-B") on the Moré-Garbow-
# Hillstrom problems of the tests, at comparable tolerances: both with m = 5
# pairs, the same gradient tolerance on the largest component, and the same
# relative-reduction test (optim's factr is ftol / machine epsilon).
#
#   Rscript bench/compare-optim.R
suppressPackageStartupMessages(library(kovrin))
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "..", "tests", "testthat", "helper-mgh.R"))

gtol <- 1e-10
ftol <- 1e-15
rows <- lapply(mgh_problems(), function(p) {
  ours <- lbfgs_minimize(p$x0, p$fn, p$gr,
                         control = list(m = 5, gtol = gtol, ftol = ftol, maxit = 5000))
  theirs <- stats::optim(p$x0, p$fn, p$gr, method = "L-BFGS-B",
                         control = list(lmm = 5, pgtol = gtol,
                                        factr = ftol / .Machine$double.eps, maxit = 5000))
  data.frame(problem = p$name, published = p$fmin,
             kovrin_value = ours$value, optim_value = theirs$value,
             kovrin_evals = ours$counts[["function"]],
             optim_evals = theirs$counts[["function"]],
             ratio = ours$counts[["function"]] / theirs$counts[["function"]])
})
table <- do.call(rbind, rows)
print(format(table, digits = 4), row.names = FALSE)
cat(sprintf("\nmedian ratio of evaluations (kovrin / optim): %.3f\n", median(table$ratio)))
