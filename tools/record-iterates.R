# Records every point at which lbfgs_minimize() evaluates fn, in order, on
# the Moré-Garbow-Hillstrom problems of the tests, with the platform they
# were recorded on. The tests check that later versions evaluate exactly the
# same points, bit for bit; rerun this only for a change of the iteration
# that is meant to change its path.
#
#   KOVRIN_TEST_LIB=<library with kovrin installed> Rscript tools/record-iterates.R
lib <- Sys.getenv("KOVRIN_TEST_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(kovrin)
source(file.path("tests", "testthat", "helper-mgh.R"))

# The runs keep the stopping rules they were first recorded with (gtol
# 1e-5, the relative-reduction test at 1e7 eps, no decrement test), which
# the tests give explicitly as well.
recorded_defaults <- list(gtol = 1e-5, ftol = 1e7 * .Machine$double.eps, dtol = 0)

record <- function(p, m, control) {
  points <- list()
  fn <- function(x) {
    points[[length(points) + 1L]] <<- x
    p$fn(x)
  }
  fit <- lbfgs_minimize(p$x0, fn, p$gr, control = modifyList(recorded_defaults, c(control, m = m)))
  list(problem = p$name, m = m, control = control, points = unlist(points),
       value = fit$value, convergence = fit$convergence)
}

runs <- list()
for (p in mgh_problems()) {
  runs[[length(runs) + 1L]] <- record(p, 5, list(gtol = 1e-10, ftol = 1e-15, maxit = 5000))
  runs[[length(runs) + 1L]] <- record(p, 3, list())
}
fixture <- list(platform = iterates_platform(), runs = runs)
saveRDS(fixture, file.path("tests", "testthat", "fixtures", "iterates.rds"), compress = "xz")
