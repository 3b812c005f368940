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

test_that("the iteration evaluates fn at the recorded points, bit for bit", {
  fixture <- readRDS(test_path("fixtures", "iterates.rds"))
  skip_if_not(identical(fixture$platform, iterates_platform()),
              "recorded with another long double, BLAS or LAPACK")
  problems <- mgh_problems()
  names(problems) <- vapply(problems, `[[`, "", "name")
  # The runs were recorded with the stopping rules that were the defaults
  # then: gtol 1e-5, the relative-reduction test at 1e7 eps, no decrement
  # test. Given explicitly, they must reproduce every point.
  recorded_defaults <- list(gtol = 1e-5, ftol = 1e7 * .Machine$double.eps, dtol = 0)
  for (run in fixture$runs) {
    p <- problems[[run$problem]]
    control <- modifyList(recorded_defaults, c(run$control, m = run$m))
    points <- list()
    # The second form goes through the wrappers that pass `...` on.
    fns <- list(plain = function(x) {
      points[[length(points) + 1L]] <<- x
      p$fn(x)
    }, dots = function(x, unused) {
      points[[length(points) + 1L]] <<- x
      p$fn(x)
    })
    for (form in names(fns)) {
      points <- list()
      fit <- if (form == "plain") {
        lbfgs_minimize(p$x0, fns$plain, p$gr, control = control)
      } else {
        lbfgs_minimize(p$x0, fns$dots, function(x, unused) p$gr(x), unused = 1,
                       control = control)
      }
      label <- sprintf("%s, m = %d, %s", run$problem, run$m, form)
      expect_true(identical(unlist(points), run$points, num.eq = FALSE), label = label)
      expect_true(identical(fit$value, run$value, num.eq = FALSE), label = label)
    }
    # Under today's defaults the path is the same; only where it stops may
    # differ. The decrement test is left out: where it would stop a crawl
    # with more parameters than pairs, fn is first probed off the path
    # (Wood and Broyden banded with m = 3), and the run goes on from what
    # the probe found.
    if (identical(run$control, list())) {
      points <- list()
      lbfgs_minimize(p$x0, fns$plain, p$gr, control = list(m = run$m, dtol = 0))
      now <- unlist(points)
      common <- seq_len(min(length(now), length(run$points)))
      expect_true(identical(now[common], run$points[common], num.eq = FALSE),
                  label = sprintf("%s, m = %d, today's defaults", run$problem, run$m))
    }
  }
})

quadratic <- function(x, center = 3) sum((x - center)^2)
quadratic_gr <- function(x, center = 3) 2 * (x - center)
rosenbrock <- mgh_problems()[[7]]

test_that("the result describes the run", {
  fit <- lbfgs_minimize(c(a = 0, b = 1), quadratic, quadratic_gr, center = 2)
  expect_s3_class(fit, "kovrin_lbfgs")
  expect_equal(fit$par, c(a = 2, b = 2), tolerance = 1e-8)
  expect_identical(fit$convergence, 0L)
  tr <- fit$trace
  expect_s3_class(tr, "data.frame")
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

test_that("value is a plain number and gradient a plain vector named as par", {
  fd <- deriv(~ (a - 1)^2 + (b - 2)^2, c("a", "b"), function.arg = TRUE)
  shapes <- list(
    matrix = function(x) matrix(sum((x - 1:2)^2)),
    deriv = function(x) fd(x[1], x[2]),
    integer = function(x) as.integer(round(sum((x - 1:2)^2) * 1e6)) / 1e6,
    named = function(x) c(value = sum((x - 1:2)^2))
  )
  gr <- function(x) c(p = 2 * (x[1] - 1), q = 2 * (x[2] - 2))
  for (shape in names(shapes)) {
    fit <- lbfgs_minimize(c(a = 0, b = 0), shapes[[shape]], gr)
    expect_true(is.double(fit$value) && is.null(attributes(fit$value)), label = shape)
    expect_identical(names(fit$gradient), c("a", "b"), label = shape)
    expect_null(attributes(unname(fit$gradient)), label = shape)
    expect_identical(names(fit$par), c("a", "b"), label = shape)
  }
})

test_that("stopping codes and progress lines", {
  fit <- lbfgs_minimize(rosenbrock$x0, rosenbrock$fn, rosenbrock$gr,
                        control = list(maxit = 3))
  expect_identical(fit$convergence, 1L)
  expect_identical(fit$iterations, 3L)
  for (trace in list(1, TRUE)) {
    expect_output(lbfgs_minimize(rosenbrock$x0, rosenbrock$fn, rosenbrock$gr,
                                 control = list(maxit = 2, trace = trace)),
                  "iter +2 +f = .*evals")
  }
  expect_silent(lbfgs_minimize(1, quadratic, quadratic_gr, control = list(trace = FALSE)))
  fit <- lbfgs_minimize(1, function(x) 0, function(x) NaN)
  expect_identical(fit$convergence, 3L)
  fit <- lbfgs_minimize(3, quadratic, quadratic_gr)
  expect_identical(c(fit$convergence, fit$iterations), c(0L, 0L))
})

test_that("a line search that cannot meet the conditions ends with code 2 at the best point", {
  # |x| has no point with |phi'| <= 0.9 |phi'(0)| along steepest descent but
  # the kink itself, and the first search starts without a memory to drop.
  # That search brings the whole of the run's progress, and the run goes on
  # from its best point; the second brings less than a tenth of it.
  fit <- lbfgs_minimize(1.3, function(x) abs(x), sign)
  expect_identical(fit$convergence, 2L)
  expect_match(fit$message, "could not meet the strong Wolfe conditions")
  expect_lt(fit$value, 1.3)
  expect_identical(fit$value, abs(fit$par))
  expect_identical(fit$value, min(fit$trace$value))
  expect_identical(fit$iterations, 2L)
  # The evaluations of the failed searches count too.
  calls <- c(0, 0)
  fit <- lbfgs_minimize(c(1, 2), function(x) {
    calls[1] <<- calls[1] + 1
    sum(x)
  }, function(x) {
    calls[2] <<- calls[2] + 1
    c(-1, -1)
  }, control = list(max_ls = 3))
  expect_identical(fit$convergence, 2L)
  expect_identical(unname(fit$counts), as.integer(calls))
  # No decrease at all: the point stays where it was.
  fit <- lbfgs_minimize(1, function(x) x, function(x) -1)
  expect_identical(fit$convergence, 2L)
  expect_match(fit$message, "no step with sufficient decrease")
  expect_identical(fit$par, 1)
  # A bracket shrunk to steps that all round to x has nothing left to try:
  # each search ends there, long before a budget of 500 trials, with the
  # same outcome.
  calls <- 0
  fit <- lbfgs_minimize(1, function(x) {
    calls <<- calls + 1
    1
  }, function(x) -1, control = list(max_ls = 500))
  expect_identical(fit$convergence, 2L)
  expect_identical(fit$par, 1)
  expect_lt(calls, 200)
})

test_that("convergence 0 on a nonsmooth function only after steps that met the conditions", {
  # Here two searches along the quasi-Newton direction run out of trial
  # points; each is retried along steepest descent, and the run goes on.
  x0 <- c(1.3, -0.7, 2.1, 0.4)
  fn <- function(x) sum(abs(x))
  fit <- lbfgs_minimize(x0, fn, sign, control = list(ftol = 1e7 * .Machine$double.eps))
  expect_identical(fit$convergence, 0L)
  expect_gt(fit$resets, 0L)
  expect_lt(fit$value, 1e-5)
  # A one-evaluation budget cannot meet the conditions on the first step.
  fit <- lbfgs_minimize(x0, fn, sign, control = list(max_ls = 1))
  expect_identical(fit$convergence, 2L)
})

test_that("a non-finite trial value shortens the step", {
  # The first trial step lands at x = 1, where fn is NaN; likewise NA and Inf.
  for (bad in list(NaN, NA, Inf, NA_real_)) {
    fn <- function(x) if (x > 0.5) bad else (x - 0.1)^2
    fit <- lbfgs_minimize(0, fn, function(x) 2 * (x - 0.1))
    expect_identical(fit$convergence, 0L)
    expect_equal(fit$par, 0.1, tolerance = 1e-6)
  }
})

test_that("pairs whose curvature is lost in rounding are skipped and counted", {
  # A strong Wolfe step always has s'y > 0, but s and y can still be
  # orthogonal to working precision: here gr's second component, which the
  # step does not move along, changes by 1e17 times the step.
  fit <- lbfgs_minimize(c(1, 0), function(x) x[1]^2, function(x) c(2 * x[1], 1e17 * (x[1] - 1)))
  expect_identical(fit$skipped, 1L)
})

test_that("fn and gr that break after the start are errors that say what came", {
  breaking <- function(at, bad, good) {
    calls <- 0
    function(x) {
      calls <<- calls + 1
      if (calls == at) bad else good(x)
    }
  }
  fn <- rosenbrock$fn
  gr <- rosenbrock$gr
  x0 <- rosenbrock$x0
  cases <- list(
    list(breaking(4, "a", fn), gr,
         "'fn' must return one number \\(a numeric vector of length 1\\), not a character vector of length 1"),
    list(breaking(4, c(1, 2), fn), gr, "not a numeric vector of length 2"),
    list(breaking(4, NULL, fn), gr, "not NULL"),
    list(breaking(4, list(1), fn), gr, "not a list of length 1"),
    list(fn, breaking(3, c(1, 2), gr),
         "'gr' must return a numeric vector of length 100, not a numeric vector of length 2"),
    list(fn, breaking(3, "g", gr), "not a character vector of length 1"),
    list(fn, breaking(1, c(1, 2), gr), "length 100, not a numeric vector of length 2")
  )
  for (case in cases) {
    expect_error(lbfgs_minimize(x0, case[[1]], case[[2]]), case[[3]])
  }
})

test_that("bad arguments are refused and errors from fn and gr pass through", {
  expect_error(lbfgs_minimize("a", quadratic, quadratic_gr),
               "'par' must be a non-empty numeric vector, not a character vector")
  expect_error(lbfgs_minimize(numeric(0), quadratic, quadratic_gr), "'par' must be")
  expect_error(lbfgs_minimize(1, "f", quadratic_gr), "'fn' must be a function")
  expect_error(lbfgs_minimize(1, quadratic, "g"), "'gr' must be a function or NULL")
  expect_error(lbfgs_minimize(1, function(x) Inf, quadratic_gr),
               "'fn' must return one finite number at 'par', not Inf")
  expect_error(lbfgs_minimize(1, function(x) NA, quadratic_gr),
               "'fn' must return one finite number at 'par', not NA")
  expect_error(lbfgs_minimize(1, function(x) "a", quadratic_gr),
               "'fn' must return one number .* not a character vector of length 1")
  expect_error(lbfgs_minimize(c(1, 2), quadratic, function(x) 1),
               "'gr' must return a numeric vector of length 2, not a numeric vector of length 1")
  expect_error(lbfgs_minimize(1, function(x) stop("boom in fn"), quadratic_gr),
               "boom in fn")
  expect_error(lbfgs_minimize(1, quadratic, function(x) stop("boom in gr")),
               "boom in gr")
  expect_error(lbfgs_minimize(1, quadratic, quadratic_gr, hessian = NA),
               "'hessian' must be TRUE or FALSE")
})

test_that("control settings are checked by name", {
  refusals <- list(
    list(list(tol = 1), "unknown 'control' settings: 'tol'; known are 'maxit'"),
    list(list(pgtol = 1), "optim's 'pgtol' is 'gtol' here"),
    list(list(1e-6), "every entry of 'control' must be named, but entry 1 is not"),
    list(list(gtol = 1e-6, 3), "entry 2 is not"),
    list(list(c1 = 0.95), "0 < c1 < c2 < 1"),
    list(list(trace = "yes"), "'control\\$trace' must be a single finite non-negative number"),
    list(list(fnscale = 0), "'control\\$fnscale' must be a single finite non-zero number"),
    list(list(parscale = c(1, 2, 3)), "'control\\$parscale' must hold 1 or 2 finite positive"),
    list(list(parscale = c(1, -1)), "'control\\$parscale' must hold"),
    list("gtol", "'control' must be a list, not a character vector")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(c(1, 2), quadratic, quadratic_gr, control = case[[1]]),
                 case[[2]])
  }
})

test_that("gr = NULL takes forward differences, then central ones, and counts them all", {
  for (p in mgh_problems()[c(1, 2, 3, 7)]) {
    calls <- 0
    fn <- function(x) {
      calls <<- calls + 1
      p$fn(x)
    }
    fit <- lbfgs_minimize(p$x0, fn, control = list(gtol = 1e-6, ftol = 1e-15, maxit = 5000))
    expect_identical(fit$convergence, 0L, label = p$name)
    expect_lt(fit$value, 1e-10, label = p$name)
    expect_equal(fit$counts[["function"]], calls, label = p$name)
    # A gradient costs one evaluation a coordinate forward, two central:
    # far fewer calls than central differences throughout would take.
    n <- length(p$x0)
    grads <- fit$counts[["gradient"]]
    expect_gte(calls, n * grads + fit$iterations, label = p$name)
    expect_lt(calls, 0.8 * 2 * n * grads, label = p$name)
    # The result's gradient is a central one.
    expect_equal(fit$gradient, p$gr(fit$par), tolerance = 1e-6, label = p$name)
  }
})

test_that("the Hessian by differences matches a quadratic's", {
  A <- matrix(c(4, 1, 0, 1, 3, -1, 0, -1, 2), 3, dimnames = list(c("a", "b", "c"), NULL))
  b <- c(1, -2, 0.5)
  fn <- function(x) 0.5 * sum(x * (A %*% x)) - sum(b * x)
  gr <- function(x) drop(A %*% x) - b
  start <- c(a = 1, b = 1, c = 1)
  expected <- unname(A)
  dimnames(expected) <- list(names(start), names(start))
  fit <- lbfgs_minimize(start, fn, gr, hessian = TRUE)
  expect_equal(fit$hessian, expected, tolerance = 1e-8)
  expect_true(isSymmetric(fit$hessian))
  # From gradients by differences, and on the user's scale under parscale.
  fit <- lbfgs_minimize(start, fn, hessian = TRUE,
                        control = list(parscale = c(10, 1, 0.1), gtol = 1e-9, ftol = 0))
  expect_equal(fit$hessian, expected, tolerance = 1e-5)
  expect_equal(fit$par, setNames(solve(A, b), names(start)), tolerance = 1e-5)
  expect_null(lbfgs_minimize(start, fn, gr)$hessian)
})

test_that("the Hessian is not truncated where steps set by a parameter's size are long", {
  # Poisson fits on raw covariates, started at their minimum: an intercept
  # of 3e4 to 4.5e4 is stepped by 0.2 to 0.3, over which the curvature
  # changes, and the central quotients were off by 2 to 5 per cent with a
  # gradient (4 to 10 without).
  cases <- readRDS(test_path("fixtures", "hessian-raw-covariates.rds"))
  for (i in seq_along(cases)) {
    X <- cases[[i]]$X
    y <- cases[[i]]$y
    fn <- function(b) {
      eta <- drop(X %*% b)
      sum(exp(eta) - y * eta)
    }
    gr <- function(b) drop(crossprod(X, exp(drop(X %*% b)) - y))
    for (with_gr in c(TRUE, FALSE)) {
      fit <- lbfgs_minimize(cases[[i]]$x_star, fn, if (with_gr) gr, hessian = TRUE)
      expected <- crossprod(X * exp(drop(X %*% fit$par)), X)
      error <- max(abs(diag(fit$hessian) - diag(expected)) / diag(expected))
      bound <- if (with_gr) 1e-3 else 1e-2
      expect_lt(error, bound,
                label = sprintf("case %d, %s: relative error", i,
                                if (with_gr) "gradient" else "differences"))
    }
  }
})

test_that("the Hessian halves its steps again where one halving leaves truncation", {
  # Poisson and logistic fits on nearly collinear raw covariates, with
  # coefficients of up to 2.5e6 and standard errors of 0.01 to 0.2: steps
  # set by the coefficients' sizes are tens of standard errors long, and
  # one halving left the diagonal 0.1 to 63 per cent off (in the last case
  # the quotients grow at each of the first halvings).
  cases <- readRDS(test_path("fixtures", "hessian-long-steps.rds"))
  for (i in seq_along(cases)) {
    model <- regression_nll(cases[[i]]$X, cases[[i]]$y, cases[[i]]$poisson)
    control <- if (!is.null(cases[[i]]$parscale)) list(parscale = cases[[i]]$parscale) else list()
    fit <- lbfgs_minimize(cases[[i]]$par, model$fn, model$gr, lower = cases[[i]]$lower,
                          upper = cases[[i]]$upper, control = control, hessian = TRUE)
    expected <- model$hessian(fit$par)
    error <- max(abs(diag(fit$hessian) - diag(expected)) / diag(expected))
    expect_lt(error, 1e-5, label = sprintf("case %d: relative error", i))
  }
})

test_that("by differences, the Hessian's rounding is fn's as fn shows it", {
  # A quadratic of 50 parameters in a box (a fuzzer draw), 42 of them held
  # at a bound, whose value 0.006 is an offset of -0.275 and a sum of 0.28:
  # fn rounds like the sum, 47 times what its value suggests, and columns
  # whose rounding was taken from the value were extrapolated from noise,
  # up to 33 per cent off.
  case <- readRDS(test_path("fixtures", "hessian-sum-rounding.rds"))
  fn <- function(x) case$f_star + case$c_f * 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn, lower = case$lower, upper = case$upper, hessian = TRUE)
  free <- case$x_star > case$lower & case$x_star < case$upper
  curvature <- (case$c_f * case$w)[free]
  expect_lt(max(abs(diag(fit$hessian)[free] - curvature) / curvature), 1e-2)
})

test_that("a negative fnscale maximizes and reports fn's own value", {
  concave <- function(x) 5 - (x[1] - 2)^2 - 3 * (x[2] + 1)^2
  concave_gr <- function(x) c(-2 * (x[1] - 2), -6 * (x[2] + 1))
  for (fnscale in c(-1, -100)) {
    fit <- lbfgs_minimize(c(0, 0), concave, concave_gr,
                          control = list(fnscale = fnscale, gtol = 1e-10))
    expect_identical(fit$convergence, 0L)
    expect_equal(fit$par, c(2, -1), tolerance = 1e-6)
    expect_equal(fit$value, concave(fit$par))
    expect_equal(fit$value, 5)
    expect_equal(fit$gradient, concave_gr(fit$par))
    expect_true(all(diff(fit$trace$value) >= 0))
  }
  fit <- lbfgs_minimize(c(0, 0), concave, concave_gr, hessian = TRUE,
                        control = list(fnscale = -1))
  expect_equal(fit$hessian, diag(c(-2, -6)), tolerance = 1e-8)
})

test_that("parscale puts a badly scaled problem right", {
  # The minimum is at (1e4, 1e-4); on the raw scale the coordinates differ
  # in their curvature by a factor of 1e16.
  fn <- function(x) (1e-4 * x[1] - 1)^2 + (1e4 * x[2] - 1)^2
  gr <- function(x) c(2e-4 * (1e-4 * x[1] - 1), 2e4 * (1e4 * x[2] - 1))
  control <- list(parscale = c(1e4, 1e-4), gtol = 1e-10)
  fit <- lbfgs_minimize(c(1, 1), fn, gr, control = control)
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, c(1e4, 1e-4), tolerance = 1e-8)
  expect_equal(fit$gradient, gr(fit$par))
  raw <- lbfgs_minimize(c(1, 1), fn, gr, control = list(gtol = 1e-10))
  expect_lt(fit$iterations, raw$iterations)
})

test_that("classed starting points are refused with their class named", {
  expect_error(lbfgs_minimize(I(c(-1.2, 1)), quadratic, quadratic_gr),
               "'par' must be a non-empty numeric vector, not an object of class 'AsIs'")
  expect_error(lbfgs_minimize(ts(c(1, 2)), quadratic, quadratic_gr), "class 'ts'")
})

test_that("plot() draws what there is without warnings", {
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  fits <- list(
    lbfgs_minimize(1, function(x) 0, function(x) NaN),
    lbfgs_minimize(3, quadratic, quadratic_gr),
    lbfgs_minimize(c(0, 0), function(x) -sum((x - 1)^2), control = list(fnscale = -1))
  )
  for (fit in fits) expect_no_warning(plot(fit))
})

test_that("the trace grows past its first allocation, with and without bounds", {
  # Badly conditioned in a turned basis, where no coordinate has a curvature
  # of its own to scale by: a long run.
  set.seed(1)
  Q <- qr.Q(qr(matrix(stats::rnorm(200 * 200), 200)))
  A <- Q %*% (10^seq(0, 4, length.out = 200) * t(Q))
  fn <- function(x) 0.5 * sum((x - 2) * (A %*% (x - 2)))
  gr <- function(x) drop(A %*% (x - 2))
  runs <- list(free = lbfgs_minimize(rep(0.5, 200), fn, gr, control = list(gtol = 1e-6)),
               # Within the box, 1e-5 on the free variables lies below what
               # rounding in f lets the line search see.
               box = lbfgs_minimize(rep(0.5, 200), fn, gr, upper = 1.5 + (1:200 %% 2),
                                    control = list(gtol = 1e-4)))
  for (name in names(runs)) {
    fit <- runs[[name]]
    expect_gt(fit$iterations, 100, label = name)
    expect_identical(fit$trace$iteration, seq(0L, fit$iterations), label = name)
    expect_false(anyNA(fit$trace[-1, ]), label = name)
    expect_identical(tail(fit$trace$fn_evals, 1), fit$counts[["function"]], label = name)
  }
})
