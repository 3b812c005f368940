# The largest component of the projected gradient P(x - g) - x.
kkt <- function(x, g, lower, upper) max(abs(pmin(pmax(x - g, lower), upper) - x))

# fn and gr that stop whenever they are called outside the box.
guarded <- function(f, lower, upper) {
  force(f)
  function(x, ...) {
    if (any(x < lower | x > upper)) stop("called outside the box at ", deparse(x))
    f(x, ...)
  }
}

test_that("a separable quadratic's clipped minimum is found exactly", {
  centre <- c(1, -2, 3)
  fn <- function(x) sum((x - centre)^2)
  gr <- function(x) 2 * (x - centre)
  fit <- lbfgs_minimize(c(0, 0, 0), guarded(fn, -1, 2), guarded(gr, -1, 2),
                        lower = -1, upper = 2)
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$message, "the gradient of the free variables is zero")
  expect_identical(fit$par, c(1, -1, 2))
  expect_identical(fit$value, 2)
  # gradient is fn's own, not the projected one.
  expect_identical(fit$gradient, c(0, 2, -2))
})

test_that("optimality and print() report what the gradient test was on", {
  # The clipped quadratic above, with a maximization on a parscale: the
  # binding coordinates push outward with gradients of size 2 and 10.
  centre <- c(1, -2, 3)
  w <- c(1, 5, 1)
  fn <- function(x) -sum(w * (x - centre)^2)
  gr <- function(x) -2 * w * (x - centre)
  fit <- lbfgs_minimize(c(0, 0, 0), fn, gr, lower = -1, upper = 2,
                        control = list(fnscale = -2, parscale = c(1, 10, 0.1)))
  expect_identical(fit$par, c(1, -1, 2))
  expect_identical(max(abs(fit$gradient)), 10)
  # Only the free coordinate counts, on the user's scale.
  expect_identical(fit$optimality, abs(fit$gradient[[1]]))
  expect_output(print(fit), "largest component of the gradient of the free variables: ")
  expect_false(any(grepl("largest gradient component", capture.output(print(fit)))))

  # Unbounded, it is the gradient itself, and print() says so.
  free <- lbfgs_minimize(c(0, 0, 0), function(x) sum((x - centre)^2), function(x) 2 * (x - centre))
  expect_identical(free$optimality, max(abs(free$gradient)))
  expect_output(print(free), "largest gradient component: ")
})

test_that("a bounded Rosenbrock and nonnegative least squares meet the KKT conditions", {
  r <- mgh_problems()[[7]]
  lower <- rep(-2, 100)
  upper <- rep(c(0.5, 2), 50)
  fit <- lbfgs_minimize(pmin(r$x0, upper), guarded(r$fn, lower, upper),
                        guarded(r$gr, lower, upper), lower = lower, upper = upper,
                        control = list(gtol = 1e-8, ftol = 0))
  expect_identical(fit$convergence, 0L)
  expect_lte(kkt(fit$par, r$gr(fit$par), lower, upper), 1e-8)
  expect_equal(fit$par, rep(c(0.5, 0.25), 50), tolerance = 1e-8)

  set.seed(11)
  A <- matrix(rnorm(60 * 20), 60, 20)
  b <- drop(A %*% pmax(rnorm(20), 0)) + rnorm(60)
  fn <- function(x) 0.5 * sum((A %*% x - b)^2)
  gr <- function(x) drop(crossprod(A, A %*% x - b))
  # gtol bounds each free x_i g_i by x_i gtol only: held to 1e-8, the sum
  # of them is far within the complementarity bound below.
  fit <- lbfgs_minimize(rep(1, 20), guarded(fn, 0, Inf), guarded(gr, 0, Inf), lower = 0,
                        control = list(gtol = 1e-8, ftol = 0))
  expect_identical(fit$convergence, 0L)
  # Primal and dual feasibility, complementarity.
  g <- gr(fit$par)
  expect_true(all(fit$par >= 0))
  expect_gt(sum(fit$par == 0), 0)
  expect_lte(kkt(fit$par, g, 0, Inf), 1e-6)
  expect_gte(min(g), -1e-6)
  expect_lte(abs(sum(fit$par * g)), 1e-6)
  expect_equal(fit$value, optim(rep(1, 20), fn, gr, method = "L-BFGS-B", lower = 0,
                                control = list(pgtol = 1e-8, factr = 1))$value,
               tolerance = 1e-10)
})

test_that("a step along the memory that shows no curvature is lengthened, not repeated", {
  # A draw of the fuzzer: along the curved valley, the pairs of unit steps
  # of a stale model were all left out (996 of 1000), and the run crawled
  # to maxit at (-0.41, 0.18) while the box is inactive; optim takes 51
  # evaluations.
  rosen <- function(x) 6.25 * (100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
  rosen_gr <- function(x) {
    6.25 * c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]), 200 * (x[2] - x[1]^2))
  }
  fit <- lbfgs_minimize(c(-1.37, 1.4), rosen, rosen_gr, lower = c(-1.83, -8.27),
                        upper = c(6.62, 5.79))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, c(1, 1), tolerance = 1e-5)
  expect_lte(sum(fit$counts), 200)
})

test_that("a bounded maximum likelihood fit whose free optimum is infeasible", {
  set.seed(3)
  x <- rnorm(40, mean = -0.4)
  loglik <- function(p) sum(dnorm(x, p[1], p[2], log = TRUE))
  lower <- c(0, 1e-3)
  for (gr in list(NULL, function(p) c(sum(x - p[1]) / p[2]^2,
                                      -length(x) / p[2] + sum((x - p[1])^2) / p[2]^3))) {
    fit <- lbfgs_minimize(c(mu = 1, sigma = 2), guarded(loglik, lower, Inf),
                          if (!is.null(gr)) guarded(gr, lower, Inf), lower = lower,
                          control = list(fnscale = -1, gtol = 1e-8), hessian = TRUE)
    expect_identical(fit$convergence, 0L)
    expect_identical(fit$par[["mu"]], 0)
    expect_equal(fit$par[["sigma"]], sqrt(mean(x^2)), tolerance = 1e-6)
    expect_equal(fit$value, loglik(c(0, sqrt(mean(x^2)))), tolerance = 1e-10)
    expect_lt(fit$gradient[["mu"]], 0)
    expect_equal(fit$hessian[["sigma", "sigma"]], -2 * length(x) / mean(x^2), tolerance = 1e-4)
  }
})

test_that("lower == upper fixes a variable", {
  fn <- function(x) sum((x - c(1, 2, 3))^2) + x[1] * x[2]
  gr <- function(x) 2 * (x - c(1, 2, 3)) + c(x[2], x[1], 0)
  lower <- c(-Inf, 5, -Inf)
  upper <- c(Inf, 5, Inf)
  for (g in list(gr, NULL)) {
    fit <- lbfgs_minimize(c(0, 5, 0), guarded(fn, lower, upper),
                          if (!is.null(g)) guarded(g, lower, upper),
                          lower = lower, upper = upper, hessian = TRUE,
                          control = list(gtol = 1e-8))
    expect_identical(fit$convergence, 0L)
    expect_identical(fit$par[2], 5)
    expect_equal(fit$par[-2], c(-1.5, 3), tolerance = 1e-6)
    expect_true(all(is.na(fit$hessian[2, ])) && all(is.na(fit$hessian[, 2])))
    expect_equal(fit$hessian[-2, -2], diag(2) * 2, tolerance = 1e-5)
  }
  # What gr says of a fixed variable plays no part, even NA.
  fit <- lbfgs_minimize(c(0, 5, 0), fn, function(x) replace(gr(x), 2, NA), lower = lower,
                        upper = upper, control = list(gtol = 1e-8))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par[-2], c(-1.5, 3), tolerance = 1e-6)
  # Differences cannot give the gradient of a fixed variable inside the box.
  expect_identical(lbfgs_minimize(c(0, 5, 0), fn, lower = lower, upper = upper)$gradient[2], 0)
})

test_that("in boxes narrower than the steps, the Hessian stays finite", {
  # A separable quadratic by differences under a parscale (a fuzzer draw),
  # 20 parameters, most in boxes 1e-16 to 1e-14 wide: a column over half
  # the step was cramped to the same room as the column over the whole
  # one, and extrapolating from the two divided by 0 (7 entries infinite).
  case <- readRDS(test_path("fixtures", "narrow-box-hessian.rds"))
  fn <- function(x) case$f_star + 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn, lower = case$lower, upper = case$upper,
                        control = list(parscale = case$parscale), hessian = TRUE)
  expect_false(anyNA(fit$hessian))
  expect_true(all(is.finite(fit$hessian)))
  free <- case$centre > case$lower & case$centre < case$upper
  expect_equal(diag(fit$hessian)[free], case$w[free], tolerance = 1e-3)
})

test_that("a start outside the box is projected into it, with a warning", {
  fn <- function(x) sum((x - 0.5)^2)
  expect_warning(fit <- lbfgs_minimize(c(3, -3, 0.2), guarded(fn, 0, 1), lower = 0, upper = 1),
                 "'par' lies outside \\[lower, upper\\] at indices 1, 2; it is projected")
  expect_equal(fit$par, rep(0.5, 3), tolerance = 1e-6)
  expect_warning(lbfgs_minimize(2, fn, lower = 0, upper = 1), "at index 1;")
})

test_that("fn and gr are never called outside the box", {
  # Scaled coordinates, differences, the Hessian and starts on the bounds.
  lower <- c(0.1, -1, 2)
  upper <- c(0.3, 1, 2.5)
  fn <- function(x) sum(c(10, 1, 100) * (x - c(1, 0.5, 3))^2) + x[1] * x[3]
  gr <- function(x) 2 * c(10, 1, 100) * (x - c(1, 0.5, 3)) + c(x[3], 0, x[1])
  starts <- list(c(0.1, -1, 2), c(0.3, 1, 2.5), c(0.2, 0, 2.2))
  settings <- list(list(gtol = 1e-5), list(parscale = c(3e-3, 7, 1.1e5), gtol = 1e-5),
                   list(fnscale = 1e3, gtol = 1e-5))
  for (x0 in starts) {
    for (control in settings) {
      for (g in list(guarded(gr, lower, upper), NULL)) {
        fit <- lbfgs_minimize(x0, guarded(fn, lower, upper), g, lower = lower, upper = upper,
                              control = control, hessian = TRUE)
        expect_identical(fit$convergence, 0L)
        expect_equal(fit$par, c(0.3, 0.5, 2.5), tolerance = 1e-6)
      }
    }
  }
})

test_that("the message says which test stopped a bounded run", {
  fn <- function(x) sum((x - 3)^2)
  fit <- lbfgs_minimize(c(0, 0), fn, lower = -1, upper = 2, control = list(maxit = 1))
  expect_identical(c(fit$convergence, fit$iterations), c(1L, 1L))
  expect_match(fit$message, "'maxit'")
  r <- mgh_problems()[[7]]
  fit <- lbfgs_minimize(r$x0, r$fn, r$gr, lower = -5, upper = 5,
                        control = list(gtol = 0, ftol = 1e7 * .Machine$double.eps))
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$message, "the relative reduction of 'fn' is within 'ftol'")
  fit <- lbfgs_minimize(1, function(x) x, function(x) -1, lower = 0, upper = 2)
  expect_identical(fit$convergence, 2L)
  expect_identical(fit$message, "the line search found no step with sufficient decrease")
  expect_identical(lbfgs_minimize(1, function(x) 0, function(x) NaN, lower = 0)$convergence, 3L)
})

test_that("bounds come after ... and are never passed to fn", {
  fn <- function(x, ...) {
    if (...length()) stop("fn was given ", paste(names(list(...)), collapse = ", "))
    sum((x - 1)^2)
  }
  fit <- lbfgs_minimize(c(3, 3), fn, lower = c(2, 2))
  expect_equal(fit$par, c(2, 2), tolerance = 1e-8)
  expect_warning(fit <- lbfgs_minimize(c(3, 3), fn, upper = c(0, Inf)), "projected")
  expect_equal(fit$par, c(0, 1), tolerance = 1e-6)
})

test_that("infinite bounds give exactly the unconstrained run", {
  r <- mgh_problems()[[3]]
  free <- lbfgs_minimize(r$x0, r$fn, r$gr)
  expect_true(identical(lbfgs_minimize(r$x0, r$fn, r$gr, lower = -Inf, upper = Inf), free))
  expect_true(identical(lbfgs_minimize(r$x0, r$fn, r$gr, lower = rep(-Inf, 4)), free))
})

test_that("bounds that cannot be used are refused, naming the first offending index", {
  fn <- function(x) sum(x^2)
  refusals <- list(
    list(c(0, 2, 0), c(1, 1, 1), "'lower' must not exceed 'upper', but does at index 2 \\(2 > 1\\)"),
    list(c(0, NA, 0), 1, "'lower' must not be NA or NaN, but is at index 2"),
    list(NA, 1, "'lower' must not be NA or NaN, but is at index 1"),
    list(0, c(1, 1, NaN), "'upper' must not be NA or NaN, but is at index 3"),
    list(c(0, 0), 1, "'lower' must have length 1 or 3 \\(the length of 'par'\\), not 2"),
    list(0, numeric(0), "'upper' must have length 1 or 3 \\(the length of 'par'\\), not 0"),
    list("0", 1, "'lower' must be a numeric vector, not a character vector"),
    list(0, list(1), "'upper' must be a numeric vector, not a list"),
    list(c(0, Inf, 0), Inf, "'lower' must be below Inf, but is not at index 2"),
    list(-Inf, c(1, -Inf, 1), "'upper' must be above -Inf, but is not at index 2")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(c(0.5, 0.5, 0.5), fn, lower = case[[1]], upper = case[[2]]),
                 case[[3]])
  }
})

test_that("steepest descent goes to the bounds its path meets at once", {
  # The Rosenbrock function in [-2, 0.8]: from the start, the projected path
  # meets the upper bounds of the odd coordinates, where the minimum lies.
  r <- mgh_problems()[[7]]
  calls <- 0
  fn <- function(x) {
    calls <<- calls + 1
    r$fn(x)
  }
  fit <- lbfgs_minimize(pmin(r$x0, 0.8), fn, r$gr, lower = -2, upper = 0.8,
                        control = list(gtol = 1e-6))
  expect_identical(fit$convergence, 0L)
  expect_equal(fit$par, rep(c(0.8, 0.64), 50), tolerance = 1e-8)
  expect_lte(calls, 8)
})

test_that("by differences, rounding at the bounds is not taken for truncation", {
  # A separable quadratic of 20 parameters from the fuzzer, at its minimum
  # in an active box, f* near 9e4: the components of the bound variables
  # are fn's rounding over the steps, and a halving of the steps that
  # left one unchanged looked like an error falling as truncation does,
  # which shortened the steps until the run ended with code 2 at the
  # minimum (optim reports 0 there).
  case <- readRDS(test_path("fixtures", "active-box-rounding.rds"))
  fn <- function(x) case$f_star + case$c_f * 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn, lower = case$lower, upper = case$upper)
  expect_identical(fit$convergence, 0L)
  tolerance <- 1e-6 * abs(case$f_star) + 1e-8 * (case$f0 - case$f_star) + case$floor
  expect_lte(fit$value - case$f_star, tolerance)
})


test_that("the search in relative sizes is taken where the gradient's squares overflow", {
  # Poisson rates in a box by maximum likelihood, times 2e161, under a
  # parscale 4e9 times one rate's size (a fuzzer draw): that rate's
  # curvature cut the first search short, and the search in the
  # parameters' relative sizes, whose slope sums g_i^2 x_i^2, overflowed
  # and was not taken, so that the run stopped at its start with code 0,
  # 1.2 per cent above the minimum.
  case <- readRDS(test_path("fixtures", "huge-rates.rds"))
  value <- function(rate) sum(case$size * rate - case$total * log(rate))
  fn <- function(rate) case$big * value(rate)
  gr <- function(rate) case$big * (case$size - case$total / rate)
  fit <- lbfgs_minimize(case$start, fn, gr, lower = case$lower,
                        control = list(parscale = case$parscale, fnscale = case$fnscale))
  above <- value(fit$par) - case$f_star
  tolerance <- 1e-6 * abs(case$f_star) + 1e-8 * (value(case$start) - case$f_star)
  expect_true(fit$convergence != 0L || above <= tolerance,
              label = sprintf("convergence %d, %.3g times the tolerance above f*",
                              fit$convergence, above / tolerance))
  expect_gt(fit$iterations, 0L)
})

test_that("a stiff coordinate within an ulp of its minimum in a narrow box is a floor", {
  # A fuzzer draw: a quadratic of 5 parameters under a parscale, three of
  # them in boxes 2e-6 to 7e-4 wide about values near 5e5, narrower than
  # their difference steps. At the minimum the stiffest, an ulp off its
  # centre, has a gradient of 0.04 on the working scale; every search
  # failed there and the run ended with code 2 (optim() reported success).
  # fn's rounding as fn shows it, a change of x by a few ulps, makes the
  # floor.
  w <- c(4.0558769636746179, 2.0868958141872413, 22570.965522506383, 3.1692427420318605,
         3312.0328148917706)
  centre <- c(-934272.04401485831, -641200.67432618549, -488377.12704635016,
              524769.3878850115, 216340.19976639692)
  c_f <- 1559.7561888563705
  fn <- function(x) c_f * 0.5 * sum(w * (x - centre)^2)
  gr <- function(x) c_f * w * (x - centre)
  lower <- c(-934272.04455647781, -642427.37271313637, -488377.12704782793,
             524769.38785228436, -Inf)
  upper <- c(-934272.04385303112, Inf, -488377.1270455406, 524769.38788535004,
             4716612.1745658834)
  fit <- lbfgs_minimize(c(-934272.04455647781, 4631919.1729040854, -488377.12704782793,
                          524769.38788535004, 3885124.2492891336), fn, gr,
                        lower = lower, upper = upper,
                        control = list(parscale = c(1.1861113157142513, 5.317870748443176,
                                                    19.618036987600743, 0.011250093925151701,
                                                    0.30813961872608708)))
  expect_identical(fit$convergence, 0L)
  expect_lt(fn(fit$par), 1e-9)
})
