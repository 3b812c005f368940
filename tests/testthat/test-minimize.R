test_that("every test problem reaches its published minimum", {
  for (p in mgh_problems()) {
    fit <- lbfgs_minimize(p$x0, p$fn, p$gr,
                          control = list(gtol = 1e-10, ftol = 1e-15, maxit = 5000))
    expect_identical(fit$convergence, 0L, label = p$name)
    if (p$fmin == 0) {
      expect_lt(fit$value, 1e-10, label = p$name)
    } else {
      expect_lt(abs(fit$value - p$fmin), 1e-5 * p$fmin, label = p$name)
    }
  }
})

quadratic <- function(x, center = 3) sum((x - center)^2)
quadratic_gr <- function(x, center = 3) 2 * (x - center)

test_that("the result describes the run", {
  fit <- lbfgs_minimize(c(a = 0, b = 1), quadratic, quadratic_gr, center = 2)
  expect_s3_class(fit, "kovrin_lbfgs")
  expect_equal(fit$par, c(a = 2, b = 2), tolerance = 1e-8)
  expect_identical(fit$convergence, 0L)
  tr <- fit$trace
  expect_named(tr, c("iteration", "value", "grad_norm", "step", "fn_evals", "gr_evals"))
  expect_identical(tr$iteration, seq(0L, fit$iterations))
  expect_identical(tail(tr$fn_evals, 1), fit$counts[["function"]])
  expect_identical(tail(tr$gr_evals, 1), fit$counts[["gradient"]])
  expect_true(all(diff(tr$value) <= 0))
  expect_output(print(fit), "convergence: 0")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  unlink(path)
})

test_that("stopping codes and progress lines", {
  rosenbrock <- mgh_problems()[[7]]
  fit <- lbfgs_minimize(rosenbrock$x0, rosenbrock$fn, rosenbrock$gr,
                        control = list(maxit = 3))
  expect_identical(fit$convergence, 1L)
  expect_identical(fit$iterations, 3L)
  expect_output(lbfgs_minimize(rosenbrock$x0, rosenbrock$fn, rosenbrock$gr,
                               control = list(maxit = 2, trace = 1)),
                "iter +2 +f = .*evals")
  fit <- lbfgs_minimize(1, function(x) 0, function(x) NaN)
  expect_identical(fit$convergence, 3L)
  fit <- lbfgs_minimize(3, quadratic, quadratic_gr)
  expect_identical(c(fit$convergence, fit$iterations), c(0L, 0L))
})

test_that("a non-finite trial value shortens the step", {
  # The first trial step lands at x = 1, where fn is NaN.
  fn <- function(x) if (x > 0.5) NaN else (x - 0.1)^2
  fit <- lbfgs_minimize(0, fn, function(x) 2 * (x - 0.1))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, 0.1, tolerance = 1e-6)
})

test_that("pairs without positive curvature are skipped and counted", {
  # On a kink-free stretch of |x| the gradient does not change: y = 0.
  fit <- lbfgs_minimize(c(3, 3), function(x) sum(abs(x)), sign,
                        control = list(maxit = 3))
  expect_gt(fit$skipped, 0L)
})

test_that("bad arguments are refused and errors from fn and gr pass through", {
  expect_error(lbfgs_minimize("a", quadratic, quadratic_gr),
               "'par' must be a non-empty numeric vector, not a character vector")
  expect_error(lbfgs_minimize(numeric(0), quadratic, quadratic_gr), "'par' must be")
  expect_error(lbfgs_minimize(1, "f", quadratic_gr), "'fn' must be a function")
  expect_error(lbfgs_minimize(1, function(x) Inf, quadratic_gr),
               "'fn' must return one finite number at 'par'")
  expect_error(lbfgs_minimize(1, function(x) NA, quadratic_gr), "finite number")
  expect_error(lbfgs_minimize(c(1, 2), quadratic, function(x) 1),
               "'gr' must return a numeric vector of length 2, not a numeric vector")
  expect_error(lbfgs_minimize(1, function(x) stop("boom in fn"), quadratic_gr),
               "boom in fn")
  expect_error(lbfgs_minimize(1, quadratic, function(x) stop("boom in gr")),
               "boom in gr")
  expect_error(lbfgs_minimize(1, quadratic, quadratic_gr, m = 0), "'m' must be")
  expect_error(lbfgs_minimize(1, quadratic, quadratic_gr, control = list(tol = 1)),
               "unknown 'control' settings: 'tol'")
  expect_error(lbfgs_minimize(1, quadratic, quadratic_gr, control = list(c1 = 0.95)),
               "0 < c1 < c2 < 1")
})
