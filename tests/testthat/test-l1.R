# L1 penalties: the orthant-wise iteration reaches the penalized minimum,
# with exact zeros, and says what it solved.

# Least squares on an orthonormal design, whose lasso solution is the soft
# threshold of X'y.
orthogonal_lasso <- function(lambda = 1.5) {
  set.seed(11)
  X <- qr.Q(qr(matrix(rnorm(120 * 40), 120)))
  y <- drop(X %*% c(rnorm(12) * 3, rep(0, 28))) + rnorm(120) * 0.5
  z <- drop(crossprod(X, y))
  list(fn = function(b) 0.5 * sum((y - X %*% b)^2),
       gr = function(b) -drop(crossprod(X, y - X %*% b)),
       lambda = lambda, solution = sign(z) * pmax(abs(z) - lambda, 0), n = 40)
}

# A lasso logistic regression with an unpenalized intercept.
logistic_lasso <- function() {
  set.seed(12)
  X <- matrix(rnorm(150 * 60), 150)
  y <- stats::rbinom(150, 1, stats::plogis(0.5 + drop(X[, 1:6] %*% c(2, -2, 1.5, -1, 1, -0.5))))
  A <- cbind(1, X)
  list(fn = function(b) {
         eta <- drop(A %*% b)
         sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
       },
       gr = function(b) drop(crossprod(A, stats::plogis(drop(A %*% b)) - y)),
       l1 = c(0, rep(6, 60)), n = 61)
}

# The largest violation of the optimality conditions of the penalized
# problem: |g_i| <= l1_i where b_i = 0, g_i + l1_i sign(b_i) = 0 elsewhere.
kkt_violation <- function(b, g, l1) {
  zero <- b == 0
  max(c(pmax(abs(g[zero]) - l1[zero], 0), abs(g[!zero] + l1[!zero] * sign(b[!zero]))))
}

test_that("the lasso on an orthonormal design is the soft threshold, zeros exact", {
  p <- orthogonal_lasso()
  cases <- list(
    list(name = "gradient", gr = p$gr, control = list(), tol = 1e-7),
    list(name = "differences", gr = NULL, control = list(), tol = 1e-7),
    # At the defaults a scaled run stops once the model predicts a decrease
    # within 1e-12 of the value: a parameter's error is then about 1e-6.
    list(name = "scaled", gr = p$gr, control = list(parscale = seq(0.2, 5, length.out = 40),
                                                    fnscale = 3), tol = 1e-5),
    list(name = "scaled, gtol", gr = p$gr,
         control = list(parscale = seq(0.2, 5, length.out = 40), fnscale = 3, gtol = 1e-9),
         tol = 1e-8)
  )
  for (case in cases) {
    fit <- lbfgs_minimize(numeric(p$n), p$fn, case$gr,
                          control = c(case$control, list(l1 = p$lambda)))
    expect_identical(fit$convergence, 0L, label = case$name)
    expect_identical(fit$par == 0, p$solution == 0, label = case$name)
    expect_equal(fit$par, p$solution, tolerance = case$tol, label = case$name)
    expect_identical(fit$nonzero, sum(p$solution != 0))
    expect_equal(fit$value, fit$smooth_value + fit$penalty, tolerance = 1e-14)
    expect_identical(fit$smooth_value, p$fn(fit$par), label = case$name)
    expect_identical(fit$penalty, sum(p$lambda * abs(fit$par)))
  }
  # Maximizing minus the smooth part with the penalty pulling towards 0
  # is the same problem.
  up <- lbfgs_minimize(numeric(p$n), function(b) -p$fn(b), function(b) -p$gr(b),
                       control = list(l1 = p$lambda, fnscale = -1))
  expect_identical(up$par == 0, p$solution == 0)
  expect_equal(up$par, p$solution, tolerance = 1e-7)
  expect_equal(up$value, -p$fn(up$par) - up$penalty, tolerance = 1e-14)
})

test_that("a lasso logistic regression meets the optimality conditions it reports", {
  p <- logistic_lasso()
  for (gtol in c(1e-4, 1e-6)) {
    fit <- lbfgs_minimize(numeric(p$n), p$fn, p$gr, control = list(l1 = p$l1, gtol = gtol))
    expect_identical(fit$convergence, 0L)
    expect_identical(fit$message, "the pseudo-gradient is within 'gtol'")
    expect_lte(kkt_violation(fit$par, p$gr(fit$par), p$l1), gtol)
    expect_lte(fit$trace$grad_norm[nrow(fit$trace)], gtol)
    expect_gt(sum(fit$par[-1] == 0), 30)
  }
  # A gtol beyond what the rounding in fn resolves (a pseudo-gradient of
  # 1e-6 leaves a decrease of about 1e-14 here) is reached by steps judged
  # by their slope.
  fit <- lbfgs_minimize(numeric(p$n), p$fn, p$gr, control = list(l1 = p$l1, gtol = 1e-11))
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$message, "the pseudo-gradient is within 'gtol'")
  expect_lte(kkt_violation(fit$par, p$gr(fit$par), p$l1), 1e-11)
  # At the defaults, too, convergence 0 comes where the conditions hold to
  # far better than the size of the gradient.
  fit <- lbfgs_minimize(numeric(p$n), p$fn, p$gr, control = list(l1 = p$l1))
  expect_identical(fit$convergence, 0L)
  expect_lt(kkt_violation(fit$par, p$gr(fit$par), p$l1), 1e-4)
  expect_output(print(fit), "with the L1 penalty \\(smooth part")
  expect_output(print(fit), sprintf("%d of 61 parameters non-zero", fit$nonzero))
  # What the test was on is the pseudo-gradient, which print() names.
  expect_equal(fit$optimality, kkt_violation(fit$par, p$gr(fit$par), p$l1),
               tolerance = 1e-6)
  expect_output(print(fit), "largest component of the pseudo-gradient: ")
})

test_that("on a wide sparse fit the variables held at 0 do not spoil the model", {
  # 50 observations, 400 features, 8 of them non-zero at the minimum. The
  # gradients of the variables held at 0 change along every step; taken
  # into the pairs' curvature they had cost 81 gradients here, not 24.
  set.seed(1)
  X <- matrix(rnorm(50 * 400), 50)
  y <- drop(X[, 1:5] %*% c(3, -3, 2, -2, 1)) + rnorm(50)
  fn <- function(b) 0.5 * sum((y - X %*% b)^2)
  gr <- function(b) -drop(crossprod(X, y - X %*% b))
  l1 <- 0.3 * max(abs(crossprod(X, y)))
  fit <- lbfgs_minimize(numeric(400), fn, gr, control = list(l1 = l1, gtol = 1e-6))
  expect_identical(fit$convergence, 0L)
  expect_lte(kkt_violation(fit$par, gr(fit$par), rep(l1, 400)), 1e-6)
  expect_identical(fit$nonzero, 8L)
  expect_lte(fit$counts[["gradient"]], 40)
})

test_that("unpenalized parameters move freely; a large penalty leaves them alone", {
  p <- logistic_lasso()
  # The intercept starts far on the wrong side of 0 and must cross it.
  start <- c(-8, numeric(60))
  big <- c(0, rep(1e4, 60))
  fit <- lbfgs_minimize(start, p$fn, p$gr, control = list(l1 = big))
  expect_identical(fit$convergence, 0L)
  expect_true(all(fit$par[-1] == 0))
  y_mean <- stats::optimize(function(a) p$fn(c(a, numeric(60))), c(-5, 5), tol = 1e-10)$minimum
  expect_equal(fit$par[1], y_mean, tolerance = 1e-4)
  expect_gt(fit$par[1], 0)
  # At 0 with every component held there, the start is the minimum.
  at_zero <- lbfgs_minimize(numeric(60), function(b) p$fn(c(fit$par[1], b)),
                            function(b) p$gr(c(fit$par[1], b))[-1], control = list(l1 = 1e4))
  expect_identical(at_zero$iterations, 0L)
  expect_identical(at_zero$message, "the pseudo-gradient is zero")
  # Penalties of 0 everywhere are the smooth problem.
  expect_identical(lbfgs_minimize(start, p$fn, p$gr, control = list(l1 = 0))$par,
                   lbfgs_minimize(start, p$fn, p$gr)$par)
})

test_that("the Hessian is the smooth part's, at the non-zero parameters", {
  p <- orthogonal_lasso()
  fit <- lbfgs_minimize(numeric(p$n), p$fn, p$gr, control = list(l1 = p$lambda),
                        hessian = TRUE)
  zero <- fit$par == 0
  expect_true(all(is.na(fit$hessian[zero, ])))
  expect_true(all(is.na(fit$hessian[, zero])))
  # X'X = I on the orthonormal design.
  expect_equal(fit$hessian[!zero, !zero], diag(sum(!zero)), tolerance = 1e-6)
})

test_that("a warm start along a path of penalties reaches each minimum", {
  p <- logistic_lasso()
  par <- numeric(p$n)
  memory <- NULL
  for (scale in c(4, 2, 1, 0.5)) {
    l1 <- p$l1 * scale
    control <- list(l1 = l1, gtol = 1e-6)
    warm <- lbfgs_minimize(par, p$fn, p$gr, control = c(control, list(memory = memory)))
    expect_identical(warm$message, "the pseudo-gradient is within 'gtol'")
    expect_lte(kkt_violation(warm$par, p$gr(warm$par), l1), 1e-6)
    par <- warm$par
    memory <- warm$memory
  }
})

test_that("penalties that are not non-negative finite numbers of the right length are refused", {
  p <- orthogonal_lasso()
  refusals <- list(
    list(-1, "'control\\$l1' must hold finite non-negative numbers, but is -1 at index 1"),
    list(c(1, NA, rep(1, 38)), "but is NA at index 2"),
    list(Inf, "but is Inf at index 1"),
    list(1:3, "'control\\$l1' must be one number or 40, not an integer vector of length 3"),
    list("1", "not a character vector of length 1")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(numeric(p$n), p$fn, p$gr, control = list(l1 = case[[1]])),
                 case[[2]])
  }
  expect_error(lbfgs_minimize(numeric(p$n), p$fn, p$gr, lower = -1, control = list(l1 = 1)),
               "'control\\$l1' cannot be combined with finite 'lower' or 'upper'")
})

test_that("a soft variable held back by the orthant-wise step is no minimum", {
  # A separable lasso under a parscale and fnscale (a draw of the fuzzer):
  # the 15th variable, the softest on the working scale, was held back by
  # the orthant-wise step for the last steps while 25 away from its
  # optimum, 0, and the secant test gave it the curvature of the initial
  # matrix, which the stiff variables set: code 0 with it at 25.3.
  c_f <- 0.00049648863117400673
  w <- c(139.9113789653903, 1.3110800789559203, 7.4533148728007257, 74.216976431022829,
         97.800132862473717, 86.055529441814144, 12.914832006782046, 25.158751482977948,
         12.893601694600669, 88.700254764242374, 76.224725244696359, 2.7966345475180208,
         197.62302356557652, 46.376470456666773, 1.2597845780834711, 4.3712751958616076,
         157.21082192413812, 110.72289703892559, 9.4453076027182536, 10.415978413730649)
  centre <- c(45.23675693021017, -2016.8826367047905, -3029.3255827119738, -606.50899778399946,
              3322.3553661423166, 3396.2196764950327, -9751.1735309723535, -3575.3306365987423,
              2838.2263034461589, -909.44769364242086, -842.02389744370032, -240.44069748775382,
              5335.1489828556341, 541.58193886236154, 114.51123989124127, 2111.4834416516183,
              -2155.2260161020167, 2342.2949267983417, -1396.455237741312, 75.821533922921475)
  l1 <- c(4.2075624342532647, 0.43143923474585089, 31.90395404516169, 217.80413580296133,
          1502.0487518407745, 973.92833727818436, 44.482133153519619, 76.808938669343874,
          2.558607938551468, 13.069098979428237, 12.868121363875222, 0.13890473274421927,
          576.96461588585339, 20.270462564493432, 0.10654188848751296, 19.633041859129712,
          477.92382963167978, 33.840647428948984, 18.760808018966124, 3.5934958244663155)
  start <- c(-88.494162395142496, -2149.3133339099768, -2759.1559308067258, -546.32236058950855,
             3535.3526892002019, 3275.7425610947298, -9735.8582741273549, -3319.7992406404155,
             3238.6176313324831, -616.72744893481195, -1235.8149909267954, -598.05407889405433,
             5209.9673567282707, 187.13889919896644, 26.177405192980942, 2583.9811556141403,
             -2100.1926575769435, 1751.7424235274841, -1335.2191496069997, -93.449315361519808)
  parscale <- c(0.20419031684978364, 89.564362835330471, 1.0368980092188615, 0.96577460293136574,
                0.017228112171956599, 2.2491236814414886, 65.334567686526029, 0.10172954326635389,
                5.6868915781730776, 1.3751155865768485, 0.66402946689004683, 0.21161016499081883,
                0.017867815669932136, 0.3547086466706863, 0.014894246031697677,
                4.1969956525029124, 0.010517401304585871, 0.6737329956891458, 1.2756132604735324,
                0.32312623226135861)
  curvature <- c_f * w
  solution <- sign(centre) * pmax(abs(centre) - l1 / curvature, 0)
  fit <- lbfgs_minimize(start, function(x) c_f * 0.5 * sum(w * (x - centre)^2),
                        function(x) c_f * w * (x - centre),
                        control = list(l1 = l1, parscale = parscale,
                                       fnscale = 0.0064585230949225749))
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$par == 0, solution == 0)
})

test_that("by differences, a coefficient whose slope is rounding is set to 0 where F allows", {
  # A separable lasso of 20 parameters by differences under a parscale (a
  # fuzzer draw), F near 1.5e11: one coefficient's share of the slope was
  # below the differences' rounding, its component of the gradient came
  # out exactly 0 and its secants from rounding, and the run stopped with
  # code 0 and that coefficient at -1.6e-6, where the minimum has it at 0
  # (F there one unit in its last place higher).
  case <- readRDS(test_path("fixtures", "lasso-unresolved.rds"))
  fn <- function(x) case$c_f * 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn, control = list(l1 = case$l1, parscale = case$parscale))
  expect_true(fit$convergence != 0L || all(fit$par[case$zero] == 0),
              label = sprintf("convergence %d, %d coefficients off their 0", fit$convergence,
                              sum(fit$par[case$zero] != 0)))
})

test_that("a soft variable whose gradient no step changed leaves the stop undecided", {
  # A separable lasso with 20 parameters by differences under a parscale
  # (a draw of the fuzzer), conditioned 5e10 on the working scale: the
  # softest coefficient's gradient component was the same at both ends of
  # every pair, and the secant test gave it the stiff coordinates'
  # curvature, so that the run stopped on the decrease predicted with that
  # coefficient at a third of its way, 16 times the fuzzer's tolerance
  # above F*.
  case <- readRDS(test_path("fixtures", "lasso-soft.rds"))
  fn <- function(x) case$c_f * 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn, control = list(l1 = case$l1, parscale = case$parscale))
  above <- fn(fit$par) + sum(case$l1 * abs(fit$par)) - case$f_star
  tolerance <- 1e-6 * abs(case$f_star) + 1e-8 * (case$f0 - case$f_star) + case$floor
  expect_true(fit$convergence != 0L || above <= tolerance,
              label = sprintf("convergence %d, %.3g times the tolerance above F*",
                              fit$convergence, above / tolerance))
})

test_that("a stop does not leave a variable just off the 0 its minimum has", {
  # A separable lasso with 50 parameters by differences under a parscale
  # and fnscale (a draw of the fuzzer): F near 1.8e9, and one coefficient,
  # whose minimum is 0, crawled towards it by steps far shorter than the
  # way there and was left at -1.6e-7 when the run stopped on the
  # decrease predicted (within 1.6e-8 of F* otherwise).
  case <- readRDS(test_path("fixtures", "lasso-crawl.rds"))
  fn <- function(x) case$c_f * 0.5 * sum(case$w * (x - case$centre)^2)
  fit <- lbfgs_minimize(case$start, fn,
                        control = list(l1 = case$l1, parscale = case$parscale,
                                       fnscale = case$fnscale))
  expect_identical(fit$convergence, 0L)
  expect_true(all(fit$par[case$zero] == 0),
              label = sprintf("%d coefficients off their 0", sum(fit$par[case$zero] != 0)))
  expect_lte(fn(fit$par) + sum(case$l1 * abs(fit$par)) - case$f_star, 1e-7 * case$f_star)
})
