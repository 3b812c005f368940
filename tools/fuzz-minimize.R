# Random problems for lbfgs_minimize() with known minima and scales of their
# own, and adversarial fn and gr. A run fails on any convergence 0 that is
# not within the stated tolerance of the known minimum, any call of fn or gr
# outside the box or at a non-finite point, any error the minimizer did not
# raise on purpose, a run that does not end, a Hessian off by more than the
# differences' error, and a draw on which optim(method = "L-BFGS-B")
# reaches the minimum and reports 0 but kovrin does not; and a run control
# (maxfeval, a callback, a continuation from a memory) that did not do what
# it says. It prints what it tried and found per class, and the same for
# optim on the same draws. Weighted absolute deviations (kinks at the
# minimum) are drawn as well: there a convergence 0 must still be a
# minimum, but a code 2 where optim reports 0 is no failure.
#
#   Rscript tools/fuzz-minimize.R [seconds] [seed] [gate]
#
# `gate`, a comma-separated list of outcome classes, makes the exit status
# depend on those classes alone (the others are still counted and shown);
# by default every failure class counts.
# The tolerance: convergence 0 must come with f - f* <= 1e-6 |f*| + 1e-8 (f0
# - f*) + r, f0 the value at the start and r what f can resolve near x*: f
# to a millionth of its size and all but a hundred-millionth of the
# possible decrease found (or, for the Rosenbrock function in a box, a
# point that meets the KKT conditions). On problems with no minimum, convergence 0 is
# always a false success. KOVRIN_TEST_LIB names the library to load from.
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args) >= 1) as.numeric(args[1]) else 60
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261222L
gate <- if (length(args) >= 3) strsplit(args[3], ",", fixed = TRUE)[[1]]

lib <- Sys.getenv("KOVRIN_TEST_LIB")
suppressPackageStartupMessages(
  library(kovrin, lib.loc = if (nzchar(lib)) c(lib, .libPaths()))
)
set.seed(seed)
log_unif <- function(n, lo, hi) 10^stats::runif(n, lo, hi)

# --- problems: fn, gr, the minimizer x* and f*, the Hessian where known -------
# Every problem is drawn with a box (sometimes none, sometimes narrower than a
# difference step); x* and f* are those within the box.
draw_box <- function(n, centre, spread) {
  kind <- sample(c("none", "wide", "active", "narrow"), 1, prob = c(0.35, 0.25, 0.25, 0.15))
  lower <- rep(-Inf, n)
  upper <- rep(Inf, n)
  if (kind == "none") return(list(kind = kind, lower = lower, upper = upper))
  for (i in seq_len(n)) {
    if (kind == "narrow" && stats::runif(1) < 0.5) {
      width <- spread[i] * log_unif(1, -12, -7)
      lower[i] <- centre[i] + stats::runif(1, -1, 0) * width
      upper[i] <- lower[i] + width
    } else {
      side <- stats::runif(1)
      offset <- spread[i] * log_unif(1, -3, 1)
      if (kind == "active") offset <- -offset
      if (side < 0.4) lower[i] <- centre[i] - offset
      else if (side < 0.8) upper[i] <- centre[i] + offset
      else {
        lower[i] <- centre[i] - abs(offset) - spread[i]
        upper[i] <- centre[i] + abs(offset) + spread[i]
      }
    }
  }
  list(kind = kind, lower = pmin(lower, upper), upper = pmax(lower, upper))
}

quadratic_problem <- function() {
  n <- sample(c(1:5, 20, 50), 1)
  w <- log_unif(n, 0, stats::runif(1, 0, 6))
  scale_x <- log_unif(1, -6, 6)
  centre <- stats::rnorm(n) * scale_x
  c_f <- log_unif(1, -8, 8)
  f_star <- if (stats::runif(1) < 0.5) 0 else stats::rnorm(1) * log_unif(1, -3, 6)
  box <- draw_box(n, centre, rep(scale_x, n))
  x_star <- pmin(pmax(centre, box$lower), box$upper)
  fn <- function(x) f_star + c_f * 0.5 * sum(w * (x - centre)^2)
  gr <- function(x) c_f * w * (x - centre)
  far <- log_unif(1, -2, 4)
  start <- pmin(pmax(centre + stats::rnorm(n) * scale_x * far, box$lower), box$upper)
  # what f can resolve near x*: its value a few units in the last place of
  # x* (or of the centre) away
  floor <- 0.5 * c_f * sum(w * (4 * .Machine$double.eps * pmax(abs(x_star), abs(centre)))^2)
  list(class = "quadratic", n = n, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star), hessian = function(x) diag(c_f * w, n), start = start,
       floor = floor)
}

# A quadratic whose axes are turned by a random rotation, so that no
# coordinate is an axis of its curvature; no box, where its minimum would
# need a solver of its own.
rotated_problem <- function() {
  n <- sample(c(2:5, 10, 20), 1)
  Q <- qr.Q(qr(matrix(stats::rnorm(n * n), n)))
  curvatures <- log_unif(n, 0, stats::runif(1, 0, 6))
  A <- Q %*% (curvatures * t(Q))
  A <- (A + t(A)) / 2
  scale_x <- log_unif(1, -6, 6)
  centre <- stats::rnorm(n) * scale_x
  c_f <- log_unif(1, -8, 8)
  f_star <- if (stats::runif(1) < 0.5) 0 else stats::rnorm(1) * log_unif(1, -3, 6)
  fn <- function(x) {
    d <- x - centre
    f_star + c_f * 0.5 * sum(d * (A %*% d))
  }
  gr <- function(x) c_f * drop(A %*% (x - centre))
  box <- list(kind = "none", lower = rep(-Inf, n), upper = rep(Inf, n))
  start <- centre + stats::rnorm(n) * scale_x * log_unif(1, -2, 4)
  # what f resolves near x*: its value a few units in the last place of x*
  # away, through the curvature's largest entries
  u <- 4 * .Machine$double.eps * abs(centre)
  floor <- 0.5 * c_f * sum(u * (abs(A) %*% u))
  list(class = "rotated quadratic", n = n, fn = fn, gr = gr, box = box, x_star = centre,
       f_star = f_star, hessian = function(x) c_f * A, start = start, floor = floor)
}

# Separable functions that are not defined below 0 (NaN there, as a
# logarithm or a square root of a parameter would be, but without R's
# warning), with minima b / a from far below 1 to far above it:
# a x - b log(x), and a x - 2 sqrt(a b x), whose slope is unbounded at 0.
# Without a box or with the lower bound 0. No Hessian is checked: its
# difference steps may reach where fn is not defined.
wall_problem <- function() {
  n <- sample(1:5, 1)
  a <- log_unif(n, 0, 3)
  b <- log_unif(n, -3, 1)
  if (stats::runif(1) < 0.5) {
    term <- function(x) a * x - b * log(x)
    slope <- function(x) a - b / x
  } else {
    term <- function(x) a * x - 2 * sqrt(a * b * x)
    slope <- function(x) a - sqrt(a * b / x)
  }
  fn <- function(x) if (any(x < 0)) NaN else sum(term(x))
  gr <- function(x) if (any(x < 0)) rep(NaN, n) else slope(x)
  x_star <- b / a
  box <- list(kind = "none", lower = rep(-Inf, n), upper = rep(Inf, n))
  if (stats::runif(1) < 0.4) box <- list(kind = "active", lower = rep(0, n), upper = rep(Inf, n))
  start <- log_unif(n, -1, 1)
  list(class = "wall", n = n, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star), hessian = NULL, start = start,
       floor = 4 * .Machine$double.eps * sum(abs(term(x_star))))
}

# Weighted absolute deviations, with a separable quadratic beside them in
# half the draws: kinks at the centre, where the gradient says nothing of
# what is left to find. Separable and convex, so that the minimum in a box
# is the centre held to it.
kinked_problem <- function() {
  n <- sample(c(1:5, 10, 20), 1)
  w <- log_unif(n, -2, 2)
  q <- if (stats::runif(1) < 0.5) 0 else log_unif(1, -6, 0)
  w2 <- log_unif(n, -3, 3)
  scale_x <- log_unif(1, -4, 4)
  centre <- stats::rnorm(n) * scale_x
  c_f <- log_unif(1, -6, 6)
  offset <- if (stats::runif(1) < 0.5) 0 else stats::rnorm(1) * log_unif(1, -3, 6)
  fn <- function(x) {
    d <- x - centre
    offset + c_f * (sum(w * abs(d)) + q * 0.5 * sum(w2 * d^2))
  }
  gr <- function(x) {
    d <- x - centre
    c_f * (w * sign(d) + q * w2 * d)
  }
  box <- draw_box(n, centre, rep(scale_x, n))
  x_star <- pmin(pmax(centre, box$lower), box$upper)
  start <- pmin(pmax(centre + stats::rnorm(n) * scale_x * log_unif(1, -2, 3), box$lower),
                box$upper)
  floor <- c_f * sum(w * 4 * .Machine$double.eps * pmax(abs(x_star), abs(centre)))
  list(class = "kinked", n = n, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star), hessian = NULL, start = start, floor = floor)
}

# A separable quadratic with L1 penalties, some of them 0, whose minimum is
# the soft threshold of the centre; no box.
lasso_problem <- function() {
  n <- sample(c(1:5, 20, 50), 1)
  w <- log_unif(n, 0, stats::runif(1, 0, 4))
  scale_x <- log_unif(1, -4, 4)
  centre <- stats::rnorm(n) * scale_x
  c_f <- log_unif(1, -4, 4)
  curvature <- c_f * w
  # thresholds around |centre|, so that about half the coordinates end at 0
  l1 <- curvature * abs(centre) * log_unif(n, -1, 1)
  l1[stats::runif(n) < 0.2] <- 0
  fn <- function(x) c_f * 0.5 * sum(w * (x - centre)^2)
  gr <- function(x) c_f * w * (x - centre)
  x_star <- sign(centre) * pmax(abs(centre) - l1 / curvature, 0)
  box <- list(kind = "none", lower = rep(-Inf, n), upper = rep(Inf, n))
  start <- centre + stats::rnorm(n) * scale_x * log_unif(1, -2, 3)
  floor <- 0.5 * c_f * sum(w * (4 * .Machine$double.eps * pmax(abs(x_star), abs(centre)))^2) +
    sum(l1 * 4 * .Machine$double.eps * abs(x_star))
  # the coordinates that must end at exactly 0: well inside their threshold
  zero <- abs(centre) * curvature < 0.99 * l1
  list(class = "lasso", n = n, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star) + sum(l1 * abs(x_star)), start = start, floor = floor, l1 = l1,
       zero = zero)
}

rosenbrock_problem <- function() {
  pairs <- sample(1:3, 1)
  n <- 2 * pairs
  c_f <- log_unif(1, -6, 6)
  i <- seq(1, n, by = 2)
  fn <- function(x) c_f * sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2)
  gr <- function(x) {
    g <- numeric(n)
    g[i] <- c_f * (-400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i]))
    g[i + 1] <- c_f * 200 * (x[i + 1] - x[i]^2)
    g
  }
  # Boxes that keep the minimum at (1, ..., 1).
  box <- list(kind = "none", lower = rep(-Inf, n), upper = rep(Inf, n))
  start <- rep(c(-1.2, 1), pairs) + stats::rnorm(n, sd = 0.3)
  if (stats::runif(1) < 0.4) {
    box <- list(kind = "wide", lower = pmin(start, 1) - log_unif(n, -1, 1),
                upper = pmax(start, 1) + log_unif(n, -1, 1))
  }
  # the decrease left along the free coordinates, by the exact diagonal of
  # the Hessian, within the tolerance below
  kkt <- function(x, f0) {
    g <- gr(x)
    binding <- (x <= box$lower & g > 0) | (x >= box$upper & g < 0)
    h <- numeric(n)
    h[i] <- c_f * (1200 * x[i]^2 - 400 * x[i + 1] + 2)
    h[i + 1] <- c_f * 200
    free <- !binding
    any(binding) && all(h[free] > 0) &&
      sum(g[free]^2 / h[free]) / 2 <= 1e-8 * f0 + 1e-6 * fn(x)
  }
  list(class = "rosenbrock", n = n, fn = fn, gr = gr, box = box, x_star = rep(1, n),
       f_star = 0, hessian = NULL, start = start, kkt = kkt)
}

# Poisson rates and exponential means by maximum likelihood, each rate in
# its own units; a lower bound may cut the estimate off.
likelihood_problem <- function() {
  n <- sample(1:4, 1)
  rate <- log_unif(n, -7, 5)
  size <- sample(c(5, 50, 500), 1)
  y <- lapply(rate, function(r) stats::rpois(size, r * 10) / 10 + r / 10)
  mean_y <- vapply(y, mean, 0)
  total <- vapply(y, sum, 0)
  fn <- function(lambda) sum(size * lambda - total * log(lambda))
  gr <- function(lambda) size - total / lambda
  lower <- if (stats::runif(1) < 0.5) mean_y * log_unif(n, -2, 0.5) else mean_y * 1e-4
  box <- list(kind = "lower", lower = lower, upper = rep(Inf, n))
  x_star <- pmax(mean_y, lower)
  start <- pmax(mean_y * log_unif(n, -2, 2), lower)
  curvature <- function(x) total / x^2
  floor <- 10 * .Machine$double.eps * sum(size * x_star + total * abs(log(x_star)))
  if (stats::runif(1) < 0.25) {
    # and a location, unbounded, started at 0 or far below its own size,
    # beside the likelihood's large value
    centre <- stats::rnorm(1) * log_unif(1, -3, 1)
    c_mu <- log_unif(1, -3, 3)
    rates <- seq_len(n)
    mu <- n + 1L
    fn_rates <- fn
    fn <- function(p) fn_rates(p[rates]) + c_mu * (p[[mu]] - centre)^2
    gr <- function(p) c(size - total / p[rates], 2 * c_mu * (p[[mu]] - centre))
    box <- list(kind = "lower", lower = c(lower, -Inf), upper = rep(Inf, mu))
    x_star <- c(x_star, centre)
    start <- c(start, if (stats::runif(1) < 0.5) 0 else centre * log_unif(1, -8, -4))
    curvature <- function(x) c(total / x[rates]^2, 2 * c_mu)
    n <- mu
  }
  list(class = "likelihood", n = n, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star), hessian = function(x) diag(curvature(x), n), floor = floor,
       start = start)
}

# A Poisson or logistic regression on raw covariates: means far from 0
# beside their spread (years, say), nearly collinear with the intercept,
# so that the soft direction along which intercept and slopes trade off
# can be orders of magnitude softer than the others. x* by Newton's
# method from glm.fit()'s fit; NULL where that does not settle.
regression_problem <- function() {
  rows <- sample(c(30, 100, 300), 1)
  p <- sample(2:4, 1)
  means <- sample(c(-1, 1), p - 1, replace = TRUE) * log_unif(p - 1, 0, 3.5)
  spreads <- abs(means) * log_unif(p - 1, -3, 0)
  X <- cbind(1, vapply(seq_len(p - 1), function(j) means[j] + spreads[j] * stats::rnorm(rows),
                       numeric(rows)))
  if (p > 2 && stats::runif(1) < 0.5) X[, p] <- X[, 2]^2 / abs(means[1])
  slopes <- stats::rnorm(p - 1) / apply(X[, -1, drop = FALSE], 2, stats::sd)
  eta <- drop(X[, -1, drop = FALSE] %*% slopes)
  intercept <- stats::rnorm(1) - mean(eta)
  eta <- eta + intercept
  poisson <- stats::runif(1) < 0.5
  y <- if (poisson) stats::rpois(rows, exp(eta)) else stats::rbinom(rows, 1, stats::plogis(eta))
  if (!poisson && (all(y == 0) || all(y == 1))) return(NULL)
  fn <- if (poisson) {
    function(b) {
      eta <- drop(X %*% b)
      sum(exp(eta) - y * eta)
    }
  } else {
    function(b) {
      eta <- drop(X %*% b)
      sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
    }
  }
  mean_of <- if (poisson) exp else stats::plogis
  gr <- function(b) drop(crossprod(X, mean_of(drop(X %*% b)) - y))
  weights <- if (poisson) exp else function(e) stats::plogis(e) * stats::plogis(-e)
  hessian <- function(b) crossprod(X * weights(drop(X %*% b)), X)
  fit <- tryCatch(suppressWarnings(stats::glm.fit(X, y, family = if (poisson) stats::poisson()
                                                  else stats::binomial(),
                                                  control = list(epsilon = 1e-14, maxit = 100))),
                  error = function(e) NULL)
  if (is.null(fit) || !all(is.finite(fit$coefficients))) return(NULL)
  x_star <- fit$coefficients
  for (i in 1:3) {
    step <- tryCatch(solve(hessian(x_star), gr(x_star)), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) return(NULL)
    x_star <- x_star - step
  }
  if (!isTRUE(fn(x_star) <= fn(fit$coefficients))) x_star <- fit$coefficients
  # separation: no finite minimum
  if (!isTRUE(max(abs(gr(x_star))) <= 1e-6 * max(1, sum(abs(X)))) || any(abs(x_star) > 1e8)) {
    return(NULL)
  }
  x_star <- unname(x_star)
  box <- if (stats::runif(1) < 0.7) {
    list(kind = "none", lower = rep(-Inf, p), upper = rep(Inf, p))
  } else {
    list(kind = "wide", lower = x_star - 10 * abs(x_star) - 1,
         upper = x_star + 10 * abs(x_star) + 1)
  }
  start <- if (stats::runif(1) < 0.2) numeric(p) else {
    x_star * (1 + stats::runif(p, -1, 1) * sample(c(0.01, 0.1, 0.5), 1))
  }
  if (!is.finite(fn(start))) start <- numeric(p)
  terms <- if (poisson) exp(drop(X %*% x_star)) + abs(y * drop(X %*% x_star)) else
    abs(drop(X %*% x_star)) + 1
  floor <- 10 * .Machine$double.eps * sum(terms)
  list(class = "regression", n = p, fn = fn, gr = gr, box = box, x_star = x_star,
       f_star = fn(x_star), hessian = hessian, floor = floor, start = start)
}

# Functions with no minimum in the box: any convergence 0 is false.
unbounded_problem <- function() {
  if (stats::runif(1) < 0.5) {
    lo <- log_unif(1, -8, 0)
    c_f <- log_unif(1, -4, 4)
    list(class = "no minimum", n = 1, fn = function(x) -c_f * log(x),
         gr = function(x) -c_f / x, box = list(kind = "lower", lower = lo, upper = Inf),
         x_star = NA, f_star = -Inf, hessian = NULL, start = lo * log_unif(1, 0, 3))
  } else {
    n <- sample(1:3, 1)
    # steeper than the ripple everywhere, so that there is no local minimum
    a <- sample(c(-1, 1), n, replace = TRUE) * (2e-3 + log_unif(n, -3, 3))
    list(class = "no minimum", n = n, fn = function(x) sum(a * x) + sum(sin(x)) * 1e-3,
         gr = function(x) a + cos(x) * 1e-3,
         box = list(kind = "none", lower = rep(-Inf, n), upper = rep(Inf, n)),
         x_star = NA, f_star = -Inf, hessian = NULL, start = stats::rnorm(n))
  }
}

# --- what a run may do ------------------------------------------------------
# fn and gr wrapped to record every call outside the box or at a non-finite
# point, and, for the adversarial classes, to misbehave on purpose.
names_pool <- c("lo", "up", "m", "n", "x0", "scale", "data", "lam", "cont", "hes", "low",
                "upp", "k", "w", "y", "i", "maxit", "trace")

instrument <- function(problem, mischief) {
  lower <- problem$box$lower
  upper <- problem$box$upper
  state <- new.env()
  state$bad <- 0L
  state$calls <- state$fn_calls <- 0L
  check <- function(x) {
    state$calls <- state$calls + 1L
    if (!all(is.finite(x)) || any(x < lower | x > upper)) state$bad <- state$bad + 1L
  }
  at <- sample(1:40, 1)
  fn <- function(x) {
    check(x)
    state$fn_calls <- state$fn_calls + 1L
    if (mischief == "error" && state$calls == at) stop("planned failure")
    if (mischief == "non-finite" && stats::runif(1) < 0.15) {
      return(sample(list(NA, NaN, Inf, -Inf, NA_real_), 1)[[1]])
    }
    if (mischief == "wrong length" && state$calls == at) return(c(1, 2))
    problem$fn(x)
  }
  gr <- function(x) {
    check(x)
    if (mischief == "error" && state$calls == at + 1L) stop("planned failure")
    if (mischief == "wrong length" && state$calls == at + 1L) return(numeric(problem$n + 1))
    problem$gr(x)
  }
  if (mischief == "huge") {
    big <- log_unif(1, 150, 300)
    fn0 <- fn
    gr0 <- gr
    fn <- function(x) big * fn0(x)
    gr <- function(x) big * gr0(x)
  }
  list(fn = fn, gr = gr, state = state)
}

# Errors raised on purpose: by the minimizer's checks, or by fn and gr
# themselves, shown as a call of fn or gr.
expected_error <- function(e, mischief) {
  msg <- conditionMessage(e)
  call <- paste(deparse(conditionCall(e)), collapse = " ")
  if (grepl("^'(fn|gr|par)' must", msg)) return(TRUE)
  mischief %in% c("error") && msg == "planned failure" && grepl("^(fn|gr)[01]?\\(", call)
}

within_tolerance <- function(problem, value, f0, par = NULL) {
  if (!is.finite(problem$f_star)) return(FALSE)
  floor <- if (is.null(problem$floor)) 0 else problem$floor
  if (value - problem$f_star <=
      1e-6 * abs(problem$f_star) + 1e-8 * (f0 - problem$f_star) + floor) {
    return(TRUE)
  }
  # In a box the Rosenbrock function can have local minima on the boundary:
  # a point that meets the KKT conditions there is a minimum too.
  !is.null(par) && !is.null(problem$kkt) && problem$kkt(par, f0)
}

# The run's controls did what they say: fn called no more than maxfeval
# times, or than the start cost where that was more (its value and gradient
# are always computed; the trace's first row counts them: with differences
# up to 5n + 1 calls), and every call counted; the callback's stop at its
# iteration; a run stopped by maxit at
# that iteration and continued from its par and memory ending bit for bit
# where one run without the stop does.
control_outcome <- function(controlled, fit, inst, args, stop_at, n) {
  calls <- inst$state$fn_calls
  ok <- switch(controlled,
    maxfeval = {
      limit <- args$control$maxfeval
      # The start costs its value, and a gradient of at most two calls a
      # coordinate for each of the three steps a parameter far below its
      # typical size can take (long, short and one between), plus one at x;
      # without bounds by differences, the forward gradient first (a call a
      # coordinate), which is taken again by central ones where it is 0.
      start <- fit$trace$fn_evals[1]
      fit$counts[["function"]] == calls && start <= 7 * n + 2 && calls <= max(limit, start) &&
        (fit$convergence != 4L || calls >= limit)
    },
    callback = fit$iterations <= stop_at &&
      (fit$convergence != 6L || fit$iterations == stop_at),
    continue = {
      first_args <- args
      first_args$control$maxit <- stop_at
      first <- do.call(lbfgs_minimize, first_args)
      if (first$convergence != 1L) return("ok")
      rest_args <- args
      rest_args[[1]] <- first$par
      rest_args$control$memory <- first$memory
      maxit <- if (is.null(args$control$maxit)) 1000 else args$control$maxit
      rest_args$control$maxit <- maxit - stop_at
      rest <- do.call(lbfgs_minimize, rest_args)
      identical(rest$par, fit$par) && identical(rest$value, fit$value) &&
        rest$iterations + stop_at == fit$iterations
    })
  if (isTRUE(ok)) "ok" else "control failed"
}

one_draw <- function() {
  problem <- NULL
  while (is.null(problem)) {
    problem <- switch(sample(c("q", "r", "l", "u", "p", "o", "k", "w", "g"), 1,
                             prob = c(0.24, 0.16, 0.18, 0.12, 0.08, 0.06, 0.04, 0.04, 0.08)),
                      q = quadratic_problem(), r = rosenbrock_problem(),
                      l = likelihood_problem(), u = unbounded_problem(), p = lasso_problem(),
                      o = rotated_problem(), k = kinked_problem(), w = wall_problem(),
                      g = regression_problem())
  }
  mischief <- sample(c("none", "error", "non-finite", "wrong length", "huge", "dots", "control"),
                     1, prob = c(0.5, 0.1, 0.1, 0.05, 0.1, 0.1, 0.05))
  use_gr <- stats::runif(1) < 0.6
  # No difference step fits in a box narrower than it, and quotients over
  # the box tell nothing of a kink inside it: such a draw takes gr.
  if (problem$class == "kinked" && problem$box$kind == "narrow") use_gr <- TRUE
  hessian <- stats::runif(1) < 0.3
  control <- list()
  penalized <- !is.null(problem$l1)
  if (penalized) {
    control$l1 <- problem$l1
    hessian <- FALSE
    # multiplying fn by a huge number changes the penalized problem
    if (mischief == "huge") mischief <- "none"
  }
  # parscale off by up to a factor of 100 either way: enough to spoil the
  # scaling, short of a condition beyond what double precision resolves
  if (stats::runif(1) < 0.3) control$parscale <- log_unif(problem$n, -2, 2)
  if (stats::runif(1) < 0.3) control$fnscale <- log_unif(1, -4, 4)
  maximize <- stats::runif(1) < 0.15
  # The run's own controls: an evaluation limit, a callback that stops at
  # an iteration drawn in advance, or a stop by maxit and a continuation.
  controlled <- if (mischief == "control") sample(c("maxfeval", "callback", "continue"), 1)
  stop_at <- sample(1:30, 1)
  if (identical(controlled, "maxfeval")) {
    control$maxfeval <- sample(1:150, 1)
    hessian <- FALSE
  }
  if (identical(controlled, "callback")) control$callback <- function(info) info$iteration == stop_at
  inst <- instrument(problem, mischief)
  fn <- inst$fn
  gr <- if (use_gr) inst$gr
  extra <- list()
  if (mischief == "dots") {
    key <- sample(names_pool, 1)
    value <- stats::runif(1)
    extra[[key]] <- value
    fn0 <- fn
    gr0 <- gr
    fn <- function(x, ...) {
      got <- list(...)
      if (!identical(names(got), key) || !identical(got[[1]], value)) stop("dots lost")
      fn0(x)
    }
    if (use_gr) gr <- function(x, ...) {
      got <- list(...)
      if (!identical(names(got), key) || !identical(got[[1]], value)) stop("dots lost")
      gr0(x)
    }
  }
  if (maximize) {
    control$fnscale <- -abs(if (is.null(control$fnscale)) 1 else control$fnscale)
    fn1 <- fn
    gr1 <- gr
    fn <- function(x, ...) -fn1(x, ...)
    if (use_gr) gr <- function(x, ...) -gr1(x, ...)
  }
  args <- c(list(problem$start, fn, gr), extra,
            list(lower = problem$box$lower, upper = problem$box$upper, control = control,
                 hessian = hessian))
  f0 <- problem$fn(problem$start)
  if (penalized) f0 <- f0 + sum(problem$l1 * abs(problem$start))

  outcome <- "ok"
  fit <- NULL
  setTimeLimit(elapsed = 60, transient = TRUE)
  res <- tryCatch(do.call(lbfgs_minimize, args), error = function(e) e,
                  warning = function(w) w)
  setTimeLimit(elapsed = Inf)
  if (inherits(res, "warning")) {
    outcome <- "warning"
  } else if (inherits(res, "error")) {
    if (grepl("time limit|elapsed time", conditionMessage(res))) outcome <- "hang"
    else if (!expected_error(res, mischief)) outcome <- "escaped error"
    else outcome <- "refused or fn error"
  } else {
    fit <- res
  }
  if (inst$state$bad > 0) outcome <- "call outside the box"
  if (!is.null(fit) && outcome == "ok" && !is.null(controlled)) {
    outcome <- control_outcome(controlled, fit, inst, args, stop_at, problem$n)
  }
  if (!is.null(fit) && outcome == "ok" && mischief %in% c("none", "dots", "huge")) {
    value <- if (maximize) -fit$value else fit$value
    if (mischief == "huge") value <- problem$fn(fit$par)
    if (fit$convergence == 0 && !within_tolerance(problem, value, f0, fit$par)) {
      outcome <- "false success"
    }
    # an L1 minimum has exact zeros
    if (fit$convergence == 0 && penalized && any(fit$par[problem$zero] != 0)) {
      outcome <- "false success"
    }
    if (hessian && !is.null(problem$hessian) && fit$convergence == 0 && mischief != "huge") {
      free <- which(problem$x_star > problem$box$lower & problem$x_star < problem$box$upper)
      H <- fit$hessian * if (maximize) -1 else 1
      # at the point returned, which may lie a little off x*
      expect <- diag(problem$hessian(fit$par))[free]
      got <- diag(H)[free]
      # The differences' error: truncation, and rounding in gr (or in fn,
      # twice divided by the step, without gr), with the steps as taken.
      ps <- if (is.null(control$parscale)) 1 else control$parscale
      x <- fit$par[free]
      h <- (.Machine$double.eps^(1 / 3) * pmax(abs(x / ps[free]), 1) * ps[free])
      # in a box narrower than the step, the room to the farther bound
      h <- pmin(h, pmax(x - problem$box$lower[free], problem$box$upper[free] - x))
      scale_x <- pmax(abs(x), abs(problem$x_star[free]))
      tol <- abs(expect) * (if (use_gr) 1e-4 else 1e-2) +
        100 * .Machine$double.eps * abs(expect) * scale_x / h
      # fn's rounding where the differences are taken, at the point
      # returned: near x*, but where f* is 0 the other terms still round.
      if (!use_gr) {
        level <- max(abs(problem$f_star), abs(problem$fn(fit$par)))
        tol <- tol + 100 * .Machine$double.eps * level / h^2
      }
      # one-sided within a step of the bound: first order in the step
      if (problem$class == "likelihood") tol <- tol + abs(expect) * 10 * (h / abs(x))
      tol[is.na(tol)] <- Inf
      # NA says that the box leaves no room to resolve the curvature, which
      # is right only where the rounding there is as large as it.
      unknown <- is.na(got) & tol >= abs(expect)
      got[unknown] <- expect[unknown]
      if (length(free) && any(!is.finite(got) | abs(got - expect) > tol)) {
        outcome <- "wrong Hessian"
      }
    }
  }

  # optim on the same draw, where it applies.
  optim_outcome <- NA_character_
  if (mischief %in% c("none", "dots") && !penalized) {
    inst_o <- instrument(problem, "none")
    o_fn <- if (maximize) function(x) -inst_o$fn(x) else inst_o$fn
    o_gr <- if (!use_gr) NULL else if (maximize) function(x) -inst_o$gr(x) else inst_o$gr
    o <- tryCatch(suppressWarnings(stats::optim(problem$start, o_fn, o_gr, method = "L-BFGS-B",
                                                lower = problem$box$lower,
                                                upper = problem$box$upper,
                                                control = control)),
                  error = function(e) e)
    o_value <- if (inherits(o, "error")) NA else if (maximize) -o$value else o$value
    optim_outcome <- if (inherits(o, "error")) "error" else if (o$convergence != 0) "nonzero code"
                     else if (within_tolerance(problem, o_value, f0, o$par)) "solved"
                     else "false success"
    if (inst_o$state$bad > 0) optim_outcome <- "call outside the box"
    # Not on kinks: there a gradient cannot tell a minimum, and what optim
    # calls one comes from its relative-reduction test, which on the same
    # draws mostly calls points short of the minimum solved.
    if (optim_outcome == "solved" && outcome == "ok" && !(fit$convergence == 0) &&
        problem$class != "kinked") outcome <- "worse than optim"
  }
  list(class = problem$class, box = problem$box$kind, mischief = mischief, outcome = outcome,
       code = if (is.null(fit)) NA_integer_ else fit$convergence, optim = optim_outcome,
       draw = list(problem = problem, args = args, use_gr = use_gr),
       detail = if (inherits(res, "condition")) conditionMessage(res) else if (!is.null(fit))
         sprintf("%s; value %.6g, f* %.6g, f0 %.6g", fit$message, fit$value, problem$f_star, f0))
}

failures <- c("false success", "call outside the box", "escaped error", "hang", "warning",
              "wrong Hessian", "worse than optim", "control failed")
started <- Sys.time()
rows <- list()
examples <- list()
while (difftime(Sys.time(), started, units = "secs") < seconds) {
  r <- one_draw()
  rows[[length(rows) + 1L]] <- r[c("class", "box", "mischief", "outcome", "code", "optim")]
  if (r$outcome %in% failures && length(examples) < 60) examples[[length(examples) + 1L]] <- r
}
tab <- do.call(rbind, lapply(rows, as.data.frame))
cat(sprintf("lbfgs_minimize fuzzer: %d draws in %.0f s, seed %d\n", nrow(tab),
            as.numeric(difftime(Sys.time(), started, units = "secs")), seed))
cat("\nkovrin, outcome by problem class:\n")
print(table(tab$class, tab$outcome))
cat("\nkovrin, convergence code by problem class:\n")
print(table(tab$class, tab$code, useNA = "ifany"))
cat("\nkovrin, convergence code by mischief:\n")
print(table(tab$mischief, tab$code, useNA = "ifany"))
cat("\noptim(method = \"L-BFGS-B\") on the draws without mischief:\n")
print(table(tab$class[!is.na(tab$optim)], tab$optim[!is.na(tab$optim)]))
bad <- tab$outcome %in% failures
for (e in examples) {
  cat("\nFAILED:", e$outcome, "on", e$class, "with", e$mischief,
      if (e$draw$use_gr) "(gr)" else "(gr = NULL)", "\n ", e$detail, "\n")
  utils::str(e$draw$args[-(2:3)], give.attr = FALSE)
}
# KOVRIN_FUZZ_SAVE names a file to keep the failing draws in, to replay them.
save_to <- Sys.getenv("KOVRIN_FUZZ_SAVE")
if (nzchar(save_to)) saveRDS(examples, save_to)
cat("\nfailures by class:\n")
print(table(factor(tab$outcome[bad], levels = failures)))
gated <- if (is.null(gate)) bad else tab$outcome %in% gate
if (!is.null(gate)) cat("gated on:", paste(gate, collapse = ", "), "\n")
cat(sprintf("%d failures, %d of them gated\n", sum(bad), sum(gated)))
quit(status = if (any(gated)) 1 else 0)
