# Convergence 0 only at a minimum, `...` that reaches fn, the box kept,
# and no condition the minimizer did not raise on purpose.

test_that("whatever is passed in ... reaches fn and gr unchanged", {
  # Names that an internal argument once took, by exact or partial match.
  for (name in c("lo", "up", "m", "n", "hess", "ctrl", "low", "cont", "scale")) {
    fn <- function(x, ...) (x - list(...)[[name]])^2
    gr <- function(x, ...) 2 * (x - list(...)[[name]])
    args <- list(0, fn, gr, 3)
    names(args) <- c("", "", "", name)
    fit <- do.call(lbfgs_minimize, args)
    expect_equal(fit$par, 3, tolerance = 1e-8, label = name)
    fit <- do.call(lbfgs_minimize, c(args, list(lower = -10, upper = 10)))
    expect_equal(fit$par, 3, tolerance = 1e-8, label = name)
    fit <- do.call(lbfgs_minimize, c(args[-3], list(control = list(parscale = 2))))
    expect_equal(fit$par, 3, tolerance = 1e-6, label = name)
  }
})

test_that("the memory size is a setting, checked as one", {
  r <- mgh_problems()[[7]]
  expect_lt(lbfgs_minimize(r$x0, r$fn, r$gr, control = list(m = 2))$value, 1e-8)
  refusals <- list(
    list(list(m = 0), "'control\\$m' must be a whole number of at least 1, not 0"),
    list(list(m = 2.5), "'control\\$m' must be a whole number of at least 1, not 2.5"),
    list(list(m = Inf), "'control\\$m' must be a single finite non-negative number"),
    list(list(maxit = Inf), "'control\\$maxit' must be a single finite"),
    list(list(max_ls = Inf), "'control\\$max_ls' must be a single finite"),
    list(list(max_ls = 0), "'control\\$max_ls' must be a whole number of at least 1"),
    list(list(gtol = NaN), "'control\\$gtol' must be a single finite"),
    list(list(dtol = -1), "'control\\$dtol' must be a single finite non-negative number"),
    list(list(lmm = 3), "optim's 'lmm' is 'm' here")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(c(1, 2), r$fn, control = case[[1]]), case[[2]])
  }
})

test_that("a start that is not finite is refused before fn sees it", {
  calls <- 0
  fn <- function(x) {
    calls <<- calls + 1
    sum(x^2)
  }
  for (par in list(c(NA, 2), c(1, NaN), c(Inf, 1), NA_real_)) {
    for (hessian in c(FALSE, TRUE)) {
      expect_error(lbfgs_minimize(par, fn, hessian = hessian),
                   "'par' must hold finite numbers, but is .* at index")
    }
  }
  expect_identical(calls, 0)
})

test_that("badly scaled problems and far minima are solved, or not called solved", {
  cases <- list(
    list(par = 0, fn = function(x) (x - 1e10)^2, gr = function(x) 2 * (x - 1e10),
         lower = -1, min = 1e10),
    list(par = c(0, 0, 0), fn = function(x) 1e-6 * sum((x - 3)^2), gr = NULL,
         lower = -Inf, min = c(3, 3, 3)),
    list(par = c(-1.2, 1), fn = function(x) 1e-6 * (100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2),
         gr = function(x) 1e-6 * c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]),
                                   200 * (x[2] - x[1]^2)),
         lower = -Inf, min = c(1, 1))
  )
  for (case in cases) {
    fit <- lbfgs_minimize(case$par, case$fn, case$gr, lower = case$lower)
    expect_identical(fit$convergence, 0L)
    expect_equal(fit$par, case$min, tolerance = 1e-6)
  }
  # The same Rosenbrock function through fnscale instead.
  r <- mgh_problems()[[7]]
  fit <- lbfgs_minimize(c(-1.2, 1), function(x) r$fn(c(x, 1, 1)),
                        function(x) r$gr(c(x, 1, 1))[1:2], control = list(fnscale = 1e6))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, c(1, 1), tolerance = 1e-6)
  # No minimum: never convergence 0.
  fit <- lbfgs_minimize(1, function(x) -log(x), function(x) -1 / x, lower = 1e-8)
  expect_false(fit$convergence == 0L)
})

test_that("a step that leaves fn unchanged is no minimum where the secants see more", {
  # A separable quadratic, two stiff coordinates and three soft ones: the
  # stiff ones led the direction, and a step of theirs left fn unchanged
  # while the soft ones were far from their minimum. Taken for the floor
  # of working precision, it ended the run with code 0 at 6e-4 of f above
  # the minimum (the first coordinate's share of the newest secants alone
  # was 2.8e-3, far above the rounding level of 1e-12).
  w <- c(3824708251.148169, 31494333933.254261, 1.7934967977682158e-05, 0.20303913775534149,
         0.00058428528817619778)
  centre <- c(-86.952114158459622, -0.074748807634409165, 12.931928956725338,
              -0.13953976077608382, -9.4762189323474875)
  f_star <- 4.6447037484560232
  fn <- function(x) f_star + sum(w * (x - centre)^2)
  fit <- lbfgs_minimize(c(-86.952286937968751, -0.077333818774295321, 0, 0, 0), fn,
                        function(x) 2 * w * (x - centre))
  expect_identical(fit$convergence, 0L)
  expect_lte(fn(fit$par) - f_star, 1e-12 * f_star)
})

test_that("a parameter near its bound converges on its gradient, not on its distance", {
  set.seed(5)
  y <- stats::rexp(200, 2e-6)
  nll <- function(rate) -sum(stats::dexp(y, rate, log = TRUE))
  nll_gr <- function(rate) -(length(y) / rate - sum(y))
  fit <- lbfgs_minimize(1e-3, nll, nll_gr, lower = 1e-10)
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, 1 / mean(y), tolerance = 1e-6)
  # A user's gtol is on the gradient of the free variables, whatever their
  # distance to a bound.
  fit <- lbfgs_minimize(1e-3, nll, nll_gr, lower = 1e-10, control = list(gtol = 1))
  expect_identical(fit$convergence, 0L)
  expect_lte(abs(nll_gr(fit$par)), 1)
})

test_that("differences and the Hessian keep to a box narrower than their steps", {
  lower <- c(0.5, -1)
  upper <- c(0.5 + 1e-9, 1)
  fn <- function(x) {
    if (any(x < lower | x > upper)) stop("called outside the box")
    sum(c(3, 5) * (x - c(1, 0.2))^2)
  }
  for (start in list(c(0.5, 0), c(0.5 + 1e-9, 0), c(0.5 + 5e-10, 0.9))) {
    fit <- lbfgs_minimize(start, fn, lower = lower, upper = upper, hessian = TRUE)
    expect_identical(fit$par[1], 0.5 + 1e-9)
    expect_equal(fit$par[2], 0.2, tolerance = 1e-6)
  }
})

test_that("the Hessian by differences has the full curvature at a bound", {
  q <- function(x) sum(c(3, 5) * (x - 1)^2) / 2
  for (upper in list(c(0.5, 5), c(5, 0.5))) {
    fit <- lbfgs_minimize(c(0, 0.3), q, lower = -5, upper = upper, hessian = TRUE)
    expect_equal(diag(fit$hessian), c(3, 5), tolerance = 1e-5)
  }
})

test_that("a gradient whose square overflows at the start is no internal error", {
  fn <- function(x) 1e200 * sum((x - 1)^2)
  gr <- function(x) 2e200 * (x - 1)
  for (g in list(gr, NULL)) {
    fit <- lbfgs_minimize(c(0, 0), fn, g)
    expect_identical(fit$convergence, 0L)
    expect_equal(fit$par, c(1, 1), tolerance = 1e-6)
  }
  fit <- lbfgs_minimize(c(0, 0), fn, gr, lower = -1)
  expect_equal(fit$par, c(1, 1), tolerance = 1e-6)
})

test_that("errors raised by fn and gr show a call of fn or gr", {
  fails_at <- function(k, value) {
    calls <- 0
    function(x, ...) {
      calls <<- calls + 1
      if (calls >= k) stop("planned") else value(x)
    }
  }
  quad <- function(x) sum((x - 2)^2)
  quad_gr <- function(x) 2 * (x - 2)
  runs <- list(
    fn = function() lbfgs_minimize(c(0, 0), fails_at(1, quad), quad_gr),
    fn_later = function() lbfgs_minimize(c(0, 0), fails_at(3, quad), quad_gr),
    fn_dots = function() lbfgs_minimize(c(0, 0), fails_at(3, quad), function(x, a) quad_gr(x),
                                        a = 1),
    fn_scaled = function() lbfgs_minimize(c(0, 0), fails_at(3, quad), quad_gr,
                                          control = list(parscale = c(2, 3))),
    fn_differences = function() lbfgs_minimize(c(0, 0), fails_at(3, quad)),
    gr = function() lbfgs_minimize(c(0, 0), quad, fails_at(1, quad_gr)),
    gr_later = function() lbfgs_minimize(c(0, 0), quad, fails_at(2, quad_gr), lower = -1),
    # The first call after the run's own is the Hessian's.
    gr_hessian = function() {
      in_run <- lbfgs_minimize(c(0, 0), quad, quad_gr)$counts[["gradient"]]
      lbfgs_minimize(c(0, 0), quad, fails_at(in_run + 1, quad_gr), hessian = TRUE)
    }
  )
  for (name in names(runs)) {
    e <- tryCatch(runs[[name]](), error = identity)
    expect_s3_class(e, "error")
    expect_identical(conditionMessage(e), "planned", label = name)
    expect_match(deparse(conditionCall(e))[1], "^(fn|gr)\\(", label = name)
  }
})

test_that("a target below what rounding allows ends in success at working precision", {
  fn <- function(x) sum(c(1, 1e3) * (x - c(3, -2))^2) + 10
  gr <- function(x) 2 * c(1, 1e3) * (x - c(3, -2))
  fit <- lbfgs_minimize(c(0, 0), fn, gr, control = list(gtol = 1e-300))
  expect_identical(fit$convergence, 0L)
  expect_match(fit$message, "below the rounding level")
  expect_equal(fit$par, c(3, -2), tolerance = 1e-12)
  fit <- lbfgs_minimize(c(0, 0), fn, gr, lower = c(-Inf, -1), control = list(gtol = 1e-300))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, c(3, -1), tolerance = 1e-12)
})

test_that("real fits at the default settings stop at their maximum likelihood", {
  for (pkg in c("MASS", "survival", "nlme")) skip_if_not_installed(pkg)
  for (fit_problem in real_fits()) {
    best <- fit_problem$fn(fit_problem$reference)
    grads <- if (is.null(fit_problem$gr)) list(NULL) else list(fit_problem$gr, NULL)
    for (g in grads) {
      fit <- lbfgs_minimize(fit_problem$par, fit_problem$fn, g, lower = fit_problem$lower)
      label <- sprintf("%s, %s", fit_problem$name, if (is.null(g)) "differences" else "gr")
      expect_identical(fit$convergence, 0L, label = label)
      expect_lte((fit$value - best) / abs(best), 1e-6)
      expect_lte(se_steps(fit_problem, fit$par)[["newton"]], 0.01)
    }
  }
})

test_that("a Poisson fit on raw years, badly conditioned, stops at its maximum likelihood", {
  # Counts on the year and its square, uncentred: a condition of 5e14, the
  # soft direction along which the intercept and the two slopes trade off.
  # The pairs knew that direction through rounding alone, while g's part
  # along it was all that was left; the model, the secants and a flat
  # search along g all saw nothing, and the probe along the direction was
  # stopped at once by f's rounding (its first step was the model's own
  # length, a millionth of the one needed), or never ran (after a failed
  # search), or missed the direction outside a single pair's span: code 0
  # at 9e-5 to 0.07 of |f*| above the minimum, with and without a box.
  # From the last three starts fn is 1e26 or more, and after the first
  # step f was small beside the decrease achieved, so that the test
  # relative to that decrease held at once: code 0 at 0.4 to 43 times |f*|
  # above the minimum.
  year <- as.numeric(time(discoveries))
  X <- cbind(1, year, year^2 / 1000)
  y <- as.numeric(discoveries)
  fn <- function(b) {
    eta <- drop(X %*% b)
    sum(exp(eta) - y * eta)
  }
  gr <- function(b) drop(crossprod(X, exp(drop(X %*% b)) - y))
  reference <- glm.fit(X, y, family = poisson(), control = glm.control(epsilon = 1e-14))
  best <- fn(reference$coefficients)
  starts <- list(
    c(-592.99199929454426, 3.0096101644306934, -1.9770825142364661),
    c(-1514.9265594216502, 1.5726554644708077, -0.42786728029528615),
    c(-1545.8724713395686, 1.6645422378498016, -0.4726265139386493),
    c(-1530.195147200335, 1.5159431070273712, -0.39384364381438763),
    c(-626.60821058033696, 0.69080562061614981, -0.17468923122708102),
    c(-1460.1152600339208, 1.3762199246490101, -0.15516941807695805),
    c(-1503.6658784934921, 1.6414550663904579, -0.33351022027365179)
  )
  for (i in seq_along(starts)) {
    for (bound in c(Inf, 1e4)) {
      fit <- lbfgs_minimize(starts[[i]], fn, gr, lower = -bound, upper = bound)
      expect_true(fit$value - best <= 1e-6 * abs(best),
                  label = sprintf("start %d, box %g: convergence %d, %.3g above f*", i, bound,
                                  fit$convergence, fit$value - best))
    }
  }
})

test_that("a Poisson fit on raw time reaches its minimum, within a box as well", {
  # Monthly counts on the raw year, a condition of 1e12. Unbounded, a step
  # that left fn unchanged was taken for rounding while the soft direction
  # was far from its minimum (the secants, coordinate by coordinate, said
  # nothing of it): code 0 at 4.4 above f*, which optim() also reports. In
  # a box that never binds, a start from which the first step reaches
  # where every rate underflows to 0, and fn is linear, crawled there with
  # the model's first, stiff step to maxit (the step was lengthened only
  # where the slope at its end was steeper than at its start, not as steep).
  time <- as.numeric(time(AirPassengers))
  X <- cbind(1, time)
  y <- as.numeric(AirPassengers)
  fn <- function(b) {
    eta <- drop(X %*% b)
    sum(exp(eta) - y * eta)
  }
  gr <- function(b) drop(crossprod(X, exp(drop(X %*% b)) - y))
  best <- fn(glm.fit(X, y, family = poisson(), control = glm.control(epsilon = 1e-14))$coefficients)
  runs <- list(
    list(start = c(-232.83206495641525, 0.11397218048463136), bound = Inf),
    list(start = c(-215.35231094413942, 0.1183411233593212), bound = Inf),
    list(start = c(-219.93387046852274, 0.12100525874804342), bound = 1e4)
  )
  for (run in runs) {
    fit <- lbfgs_minimize(run$start, fn, gr, lower = -run$bound, upper = run$bound)
    expect_true(fit$value - best <= 1e-6 * abs(best),
                label = sprintf("from %.6g, %.6g, box %g: convergence %d, %.3g above f*",
                                run$start[1], run$start[2], run$bound, fit$convergence,
                                fit$value - best))
  }
})

test_that("a search beside a pole beyond the minimum does not creep along its bracket", {
  # Michaelis-Menten by differences, from K = 0.95: the first search's
  # trial at t = 1 lies past the pole at K = -0.02 (fn 3.5e6 there), and
  # interpolation between it and the trials short of the minimum kept
  # each next trial a tenth of the way in, 20 trials of creeping that
  # ended at 2 times f* with code 2; optim() reaches the minimum.
  treated <- Puromycin[Puromycin$state == "treated", ]
  fn <- function(p) sum((treated$rate - p[1] * treated$conc / (p[2] + treated$conc))^2)
  best <- deviance(nls(rate ~ Vm * conc / (K + conc), treated, start = list(Vm = 200, K = 0.1)))
  fit <- lbfgs_minimize(c(213.98183975198003, 0.94928200137452368), fn)
  expect_identical(fit$convergence, 0L)
  expect_lte(fit$value - best, 1e-6 * best)
})

test_that("differences step a small parameter by its own size, not by 1", {
  # A Poisson rate of 3.5e-7 started at its lower bound: with steps of 6e-6
  # the forward quotient there had the wrong sign and the start was taken
  # for a minimum.
  size <- 50
  total <- size * 3.5e-7
  fn <- function(rate) size * rate - total * log(rate)
  fit <- lbfgs_minimize(1.9e-8, fn, lower = 1.9e-8, hessian = TRUE)
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, 3.5e-7, tolerance = 1e-6)
  expect_equal(fit$hessian[1, 1], total / 3.5e-7^2, tolerance = 1e-4)
  # Where parscale gives the scales, they are the typical sizes.
  fit <- lbfgs_minimize(1.9e-8, fn, lower = 1.9e-8, control = list(parscale = 1e-7))
  expect_equal(fit$par, 3.5e-7, tolerance = 1e-6)
})

test_that("a slope that a small parameter's step leaves at exactly 0 is no minimum", {
  # A location started at 1e-6 of its optimum beside a large f: stepped by
  # its own size at the start, its term changed f by less than f's
  # rounding, the slope came out 0, and the start was returned for the
  # minimum ("the gradient is zero"), free and in a box.
  fn <- function(p) -62573 + sum(c(1, 9.46) * (p - c(3, -0.108))^2)
  for (lower in list(-Inf, c(0, -Inf))) {
    fit <- lbfgs_minimize(c(2, -1.08e-7), fn, lower = lower)
    expect_identical(fit$convergence, 0L)
    expect_equal(fit$par, c(3, -0.108), tolerance = 1e-6)
  }
  # Three Poisson rates and such a location, by differences within bounds:
  # the location's secants from steps of rounding, in older pairs, confirmed
  # a stop 1.5e-6 of |f| above the minimum with the location at its start.
  # Its gradient there is its rounding: no stop is called success.
  total <- c(0.00025036677570571605, 1.5222189920643477e-06, 0.00021602709627438184)
  centre <- -0.0013275536239335298
  fn <- function(p) sum(500 * p[1:3] - total * log(p[1:3])) + 0.0062753477778788877 * (p[4] - centre)^2
  fit <- lbfgs_minimize(c(1.8275705028513564e-08, 4.6192674633770822e-10, 5.1983293980442498e-06,
                          -1.3275536239335298e-09), fn,
                        lower = c(2.1511055743372909e-09, 4.1305157853144009e-11,
                                  7.2361258773673324e-10, -Inf))
  best <- fn(c(total / 500, centre))
  expect_true(fit$convergence != 0L || fn(fit$par) - best <= 1e-6 * abs(best),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence,
                              fn(fit$par) - best))
  # A missing value at a difference point is no slope of 0 to look into.
  fn <- function(p) if (p[2] > 1e-8) NA_real_ else sum((p - c(2, 0))^2)
  expect_identical(lbfgs_minimize(c(1, 1e-8), fn, lower = -10)$convergence, 3L)
})

test_that("a saddle far above the minimum is not taken for it", {
  # Within [-3, 3] the Wood function's path passes its saddle point, where f
  # is 7.88 and the decrease achieved is 19,000 times that: the test
  # relative to the decrease achieved must not apply there.
  r <- mgh_problems()[[3]]
  for (gr in list(r$gr, NULL)) {
    fit <- lbfgs_minimize(r$x0, r$fn, gr, lower = -3, upper = 3)
    expect_identical(fit$convergence, 0L)
    expect_lt(fit$value, 1e-6)
  }
})

# Separable functions that are not defined below 0, with their minimum at
# b / a, close to 0: a x - b log(x), and a x - 2 sqrt(a b x), whose slope
# is unbounded at 0.
near_wall <- function(kind, a, b) {
  term <- if (kind == "log") function(x) a * x - b * log(x) else function(x) a * x - 2 * sqrt(a * b * x)
  slope <- if (kind == "log") function(x) a - b / x else function(x) a - sqrt(a * b / x)
  list(fn = function(x) if (any(x < 0)) NaN else sum(term(x)),
       gr = function(x) if (any(x < 0)) rep(NaN, length(x)) else slope(x),
       min = b / a)
}

test_that("a minimum close to where fn stops being defined is reached", {
  case <- function(kind, a, b, x0, parscale = 1, gradient = TRUE, lower = -Inf) {
    list(kind = kind, a = a, b = b, x0 = x0, parscale = parscale, gradient = gradient,
         lower = lower)
  }
  cases <- list(
    # Searches that extrapolated into the region where fn is NaN, ran out
    # of trials shortening back out of it, and ended the run far from the
    # minimum; or lost a failed search's best point to a later search that
    # met the conditions far above it, and looped on to the iteration limit.
    case("log", 1000, 0.001, 5),
    case("sqrt", 1000, 0.01, 10),
    case("log", c(10, 100, 1000, 100), c(0.01, 0.001, 0.001, 0.001), c(10, 5, 5, 2)),
    case("log", c(1, 100, 10, 1), c(1, 0.01, 0.001, 0.01), c(2, 5, 10, 2),
         parscale = c(10, 10, 0.1, 10)),
    # By differences, whose steps (set by the start's sizes) are far longer
    # than the parameters near their minima, and whose truncation error
    # hid the descent left: code 0 at 0.13 and 7 times f* above f*, and in
    # the box at 2e-4 and 1e-3 of it.
    case("log", 1000, 0.01, 1, gradient = FALSE),
    case("log", c(5, 1000), c(0.001, 0.01), c(10, 5), gradient = FALSE),
    case("log", c(1000, 2, 2), c(0.01, 0.01, 0.01), c(1, 10, 1), gradient = FALSE),
    case("log", c(1000, 1), c(0.01, 0.001), c(1, 5), gradient = FALSE, lower = 0),
    case("sqrt", c(2, 100), c(0.001, 0.001), c(2, 1), gradient = FALSE, lower = 0),
    # By differences, a square root's parameter that lands on its bound of
    # 0, where the slope over a step of its typical size points out of the
    # box while the minimum lies far closer to the bound than the step:
    # code 0 at 0 with f 0.01 to 7% of |f*| above f*.
    case("sqrt", 1, 1e-8, 1, gradient = FALSE, lower = 0),
    case("sqrt", c(547, 16), c(0.035, 0.5), c(0.27, 1.85), parscale = c(74, 16.6),
         gradient = FALSE, lower = 0),
    case("sqrt", c(5, 1), c(1e-5, 1), c(1, 1), parscale = c(10, 1), gradient = FALSE,
         lower = 0)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    p <- near_wall(cs$kind, cs$a, cs$b)
    fit <- lbfgs_minimize(cs$x0, p$fn, if (cs$gradient) p$gr, lower = cs$lower,
                          control = list(parscale = cs$parscale))
    f_min <- p$fn(p$min)
    expect_identical(fit$convergence, 0L, label = sprintf("case %d", k))
    expect_lte(fit$value - f_min, 1e-6 * abs(f_min) + 1e-8 * (p$fn(cs$x0) - f_min),
               label = sprintf("case %d: f - f*", k))
    expect_equal(fit$par, p$min, tolerance = 1e-4, label = sprintf("case %d", k))
  }
})

# Draws of the minimizer's fuzzer that ended in a false success, kept as
# fixtures: the Rosenbrock function on parscales that spoil its scaling.
scaled_rosenbrock <- function(c_f, n) {
  i <- seq(1, n, by = 2)
  list(fn = function(x) c_f * sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2),
       gr = function(x) {
         g <- numeric(n)
         g[i] <- c_f * (-400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i]))
         g[i + 1] <- c_f * 200 * (x[i + 1] - x[i]^2)
         g
       })
}

test_that("a slow crawl along a valley, or differences too coarse for it, is no minimum", {
  cases <- list(
    # A crawl: each step reduced fn by more than the model predicted was left.
    list(c_f = 0.67711024921586704, gradient = TRUE, fnscale = 1,
         x0 = c(-1.0196196981545849, 1.1255216967879473, -1.5865409140368563,
                1.1490712459176593, -0.78288158213990255, 0.84784147584142044),
         parscale = c(20.586917086533148, 0.71835061498232355, 6.7577642572150962,
                      3.4379863267703303, 59.403457479548436, 2.67116768860335)),
    # A crawl whose every step brought less than the bound: it had stopped at
    # 7.7e-7 of the start's value, where |f| was within sqrt(dtol) of the
    # progress.
    list(c_f = 61925.419954218269, gradient = TRUE, fnscale = 1.4392560778509005,
         x0 = c(-1.0331880317082667, 1.0022003461705098, -1.7911037675902612,
                1.054385509936451, -0.74811115318459542, 1.0158226587282848),
         parscale = c(0.013872334096758525, 4.8192113498343527, 58.246813969325387,
                      0.015100647642794627, 6.7165781662768094, 0.1050989096742995)),
    # Differences whose error is truncation (the parscale makes the steps too
    # long) misled both searches: smaller steps would do better, so this is
    # no floor.
    list(c_f = 51.781723584179268, gradient = FALSE, fnscale = 2.1324517205509768,
         x0 = c(-1.7534948711141991, 1.080332877892404, -0.98434392718962793,
                0.70624804889173753, -1.2648520353125272, 1.2496040093571747),
         parscale = c(0.42776447739584444, 0.03658101711705939, 77.796702410282052,
                      0.022470429951210409, 0.15814050868133908, 0.068569016900773661))
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    r <- scaled_rosenbrock(case$c_f, 6)
    fit <- lbfgs_minimize(case$x0, r$fn, if (case$gradient) r$gr,
                          control = list(parscale = case$parscale, fnscale = case$fnscale))
    expect_true(fit$convergence != 0L || fit$value <= 1e-8 * r$fn(case$x0),
                label = sprintf("case %d: convergence %d at %.3g", k, fit$convergence, fit$value))
  }
})

test_that("in a box narrower than the difference step the gradient keeps its sign", {
  # The minimum lies just inside the lower bound; a first-order quotient
  # across the whole box gave a slope of the wrong sign there.
  w <- c(43.2500222496327, 188.258403847574)
  centre <- c(0.362583866656172, -0.725862706818602)
  q <- function(x) 6.8640611597360051e-08 * 0.5 * sum(w * (x - centre)^2)
  lo <- c(0.362583865555901, -0.725862707212188)
  up <- c(0.362583869549335, -0.725862689906544)
  fit <- lbfgs_minimize(lo, q, lower = lo, upper = up)
  expect_identical(fit$convergence, 0L)
  expect_lte(fit$value, 1e-8 * q(lo))
  expect_true(all(fit$par >= lo & fit$par <= up))
})

test_that("a variable on its bound is returned on it exactly, whatever parscale", {
  # 0.1 / 11 * 11 is 0.1 plus a unit in the last place.
  seen <- numeric(0)
  fn <- function(x) {
    seen <<- c(seen, x)
    x^2
  }
  fit <- lbfgs_minimize(1, fn, function(x) 2 * x, lower = 0.1, control = list(parscale = 11))
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$par, 0.1)
  expect_identical(fit$value, 0.1^2)
  expect_true(all(seen >= 0.1))
  expect_true(any(seen == 0.1))
})

test_that("within bounds, a gradient by differences that is its own error is a floor", {
  # A quadratic far below its offset, started at its minimum on the upper
  # bound: the differences see only rounding in fn there.
  # (A draw of the fuzzer.)
  q <- function(x) {
    -0.059027349989462623 +
      1.3736758964299233e-06 * 0.5 * 4.3031026176359157 * (x + 0.00050414174753383859)^2
  }
  start <- -0.00050944426066982737
  fit <- lbfgs_minimize(start, q, upper = start)
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$par, start)
})

test_that("differences that straddle a kink of fn are no floor", {
  # Weighted absolute deviations, minimum 0 at the centre, by differences
  # without bounds: the iterates come within a step of the kinks, where
  # the central quotients change by far more than rounding as the steps
  # halve (and do not fall as truncation would). That was taken for the
  # differences' own rounding, and the runs ended with code 0 at 2e-6 to
  # 6e-5 above the minimum.
  cases <- list(
    list(w = c(0.15, 6.44, 0.7), centre = c(-1.87, -0.15, -0.18), start = c(-1.91, -0.17, 0.35)),
    list(w = c(2.33, 0.35, 0.1), centre = c(0.14, 0.86, 0.01), start = c(0.44, 0.57, 0.75)),
    list(w = c(2.85, 0.14, 0.33, 3.25), centre = c(0.39, 1.29, -0.19, 0.04),
         start = c(0.57, 1.44, -0.32, -0.17)),
    list(w = c(3.36, 5.64, 0.12, 0.42), centre = c(0.9, -0.08, -1.35, -1.32),
         start = c(0.94, -0.75, -1.37, -1.67))
  )
  for (case in cases) {
    fn <- function(x) sum(case$w * abs(x - case$centre))
    fit <- lbfgs_minimize(case$start, fn)
    expect_true(fit$convergence != 0L || fit$value <= 1e-12)
  }
})

test_that("by differences, a well far narrower than their steps is no minimum", {
  # A parabola in x1 with a well 1e-5 wide beside its vertex: quotients
  # over steps of 6e-4 see the parabola alone, and the runs ended with
  # code 0 on the well's side (or at the vertex, where the quotients are
  # exactly 0), up to 20 above its bottom. Shorter steps see the well.
  well <- function(x) {
    (x[1] - 100)^2 + (x[2] - 3)^2 - 50 * exp(-0.5 * ((x[1] - 100.00001) / 1e-5)^2)
  }
  cases <- list(
    list(start = c(90, 0), lower = -Inf, upper = Inf, bottom = -50),
    list(start = c(101, 5), lower = -Inf, upper = Inf, bottom = -50),
    list(start = c(90, 0), lower = c(0, -10), upper = c(200, 2.5), bottom = -49.75),
    list(start = c(50, 1), lower = c(0, -10), upper = c(200, 2.5), bottom = -49.75)
  )
  for (case in cases) {
    fit <- lbfgs_minimize(case$start, well, lower = case$lower, upper = case$upper)
    expect_identical(fit$convergence, 0L)
    expect_lt(fit$value - case$bottom, 1e-6 * 50)
  }
  # A normal mixture of the faithful waiting times whose second component
  # shrank onto one observation (from random starts), where the likelihood
  # has no maximum: the runs ended with code 0, that component's mean a
  # standard deviation of 3e-5 off the observation, where quotients over
  # steps of 4e-4 see none of it and give its slope as 0.
  w <- faithful$waiting
  mixture <- function(p) {
    share <- plogis(p[5])
    -sum(log(share * dnorm(w, p[1], exp(p[3])) + (1 - share) * dnorm(w, p[2], exp(p[4]))))
  }
  starts <- list(
    c(41.741366712553429, 102.33541710654738, 2.0457777782185191, 2.1821286775453057,
      -0.59241066959242517),
    c(43.948568855524066, 101.44209362769963, 2.1887752511258678, 1.8529930946746569,
      -0.69502568572011347)
  )
  for (start in starts) {
    fit <- lbfgs_minimize(start, mixture)
    expect_identical(fit$convergence, 2L)
  }
})

test_that("a gradient by differences near the largest doubles makes no false floor", {
  # A quadratic near 1e180 in a box, by differences (a draw of the
  # fuzzer): the squares of the gradient and of its error overflowed, and
  # Inf <= Inf made the gradient look like its own error.
  w <- c(1.5374665548135469, 1.0223289823545891, 1.1798921490250911, 1.5382243140874756)
  centre <- c(-3.9690690549486653e-05, -0.0001544861264981478, -5.674458836183693e-05,
              8.2170014758420141e-06)
  q <- function(x) -0.1530157217508934 + 163789.46563005584 * 0.5 * sum(w * (x - centre)^2)
  big <- 8.0353048045335594e+180
  start <- c(-0.00010158516081395017, -0.00017258289534076031, -6.4884029994876074e-05,
             6.1895069546072666e-05)
  lower <- c(-Inf, -0.001257424882999853, -Inf, 6.7818360356273147e-06)
  upper <- c(7.7985968567833826e-05, 0.00094845263000355715, -5.6258332056488076e-05, Inf)
  parscale <- c(0.17827938752756955, 1.6294575422628583, 1.3117376596647388, 0.49526132885698176)
  fit <- lbfgs_minimize(start, function(x) big * q(x), lower = lower, upper = upper,
                        control = list(parscale = parscale))
  best <- q(pmin(pmax(centre, lower), upper))
  expect_true(fit$convergence != 0L || q(fit$par) - best <= 1e-6 * abs(best),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence,
                              q(fit$par) - best))
})

test_that("a Hessian by differences is not rounding noise where fn is large beside its change", {
  # A maximization of a quadratic whose offset is seven orders of magnitude
  # above its change over the parameter's own size (a draw of the fuzzer):
  # steps of that size left only rounding in the curvature, which came out
  # 0. Here it must be the curvature, 0.0379, to the differences' accuracy.
  curvature <- 3.2716774302038112e-04 * 1.1572214044506367e+02
  centre <- -1.7015459939544548e-03
  fn <- function(x) -(-2.4175141664310940 + 0.5 * curvature * (x - centre)^2)
  fit <- lbfgs_minimize(-0.0016850872232075228, fn, lower = -0.0018726588582344932,
                        control = list(fnscale = -1), hessian = TRUE)
  expect_identical(fit$convergence, 0L)
  expect_equal(-fit$hessian[1, 1], curvature, tolerance = 0.01)
})

test_that("a Hessian by differences is a curvature well above its rounding, or NA", {
  # The column's rounding was a tenth of the curvature: 1% off, where
  # steps 16 times as long, which agree with it, leave a thousandth of that.
  q <- function(x) 4.5 + 25 * (x - 1.6e-5)^2 / 2
  fit <- lbfgs_minimize(3.8e-3, q, hessian = TRUE)
  expect_equal(fit$hessian[1, 1], 25, tolerance = 1e-4)
  # A box 1e-15 wide at 1e-3 holds no step that tells a curvature of 0.25
  # from fn's rounding (it came out 4e5): NA, as for a fixed parameter.
  q2 <- function(x) sum(c(3, 0.25) * (x - c(1, 1e-3))^2) / 2 + 1e-9
  fit <- lbfgs_minimize(c(0, 1e-3), q2, lower = c(-5, 1e-3), upper = c(5, 1e-3 + 1e-15),
                        hessian = TRUE)
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$hessian[1, 1], 3, tolerance = 1e-6)
  expect_true(all(is.na(fit$hessian[2, ])) && all(is.na(fit$hessian[, 2])))
  # Also where the longer steps carry truncation, as for a rate's
  # log-likelihood (0.2% off before).
  nll <- function(x) 3.7 * x - 2 * log(x) + 1e4
  fit <- lbfgs_minimize(0.5, nll, lower = 1e-8, hessian = TRUE)
  expect_equal(fit$hessian[1, 1], 2 / fit$par^2, tolerance = 1e-4)
})

test_that("differences at a bound step a parameter far below its parscale by its own size", {
  # Two Poisson rates started at their lower bounds, the first with a
  # parscale of 7 for a rate of 4e-6 (a draw of the fuzzer): steps of
  # 6e-6 times 7 made the slope at the bound positive, and the start was
  # taken for the minimum.
  size <- 50
  total <- c(0.00019781215815426522, 0.1050021407581211)
  fn <- function(rate) sum(size * rate - total * log(rate))
  start <- c(7.0996374415082011e-07, 0.0022643401740258182)
  fit <- lbfgs_minimize(start, fn, lower = start,
                        control = list(parscale = c(6.9499295366787113, 0.68808202659625806)))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, pmax(total / size, start), tolerance = 1e-6)
})

test_that("a decrease achieved that overflows is no test of the model's prediction", {
  # Poisson rates in a box, fn a huge multiple of their log-likelihood and
  # fnscale small (a draw of the fuzzer): fn on the working scale starts at
  # 1.6e308, and the decrease achieved from there overflowed to Inf, which
  # every predicted decrease is within. Code 0 far from the minimum.
  size <- 50
  total <- c(0.12377970724170748, 67994.186867688841, 37719.366532354477)
  big <- 4.4210040093100572e+298
  fn <- function(rate) big * sum(size * rate - total * log(rate))
  gr <- function(rate) big * (size - total / rate)
  fit <- lbfgs_minimize(c(0.0011241536028293868, 1443.5637162408425, 57339.097450972295), fn, gr,
                        lower = c(8.5580657804826103e-05, 86.166871972951213, 79.56718413928138),
                        control = list(fnscale = 0.00057219355315434571))
  expect_equal(fit$convergence, 0L)
  expect_equal(fit$par, total / size, tolerance = 1e-6)
})

test_that("the search in the parameters' relative sizes does not overflow on a huge gradient", {
  # Poisson rates in a box by differences under a parscale, fn 5e161 times
  # their log-likelihood (a draw of the fuzzer): the squares of the
  # gradient overflowed, the search was not made, and the run ended with
  # code 0 at 2e-3 of f above the minimum.
  total <- c(0.0015450682450090939, 0.00027239382067500956, 7.137091284251235e-06,
             222.5843904077939)
  big <- 4.6164764194344356e+161
  fn <- function(rate) big * sum(500 * rate - total * log(rate))
  fit <- lbfgs_minimize(c(3.9868320432747068e-08, 1.3845179753448275e-07, 6.3525003605391155e-10,
                          0.41094831536097393), fn,
                        lower = c(3.090136490018188e-10, 5.4478764135001918e-11,
                                  1.4274182568502472e-12, 4.451687808155879e-05),
                        control = list(parscale = c(6.9439332967254694, 0.45243204207466553,
                                                    5.1246946087507341, 0.01248111866892542)))
  expect_identical(fit$convergence, 0L)
  expect_lt(fn(fit$par) / fn(total / 500) - 1, 1e-10)
})
