# Fits to R's own data sets from random starts: generalized linear models on
# raw covariates (years, doses, measurements far from 0), negative binomial,
# mixture and survival-type likelihoods, nonlinear least squares, with and
# without a gradient, some within bounds. The fuzzer's problems have known
# minima; these have the shapes users fit. A run's convergence 0 must be a
# point that nlminb(), optim(method = "BFGS") and optim(method = "L-BFGS-B"),
# each started from that point with their tolerances at 0, cannot improve
# by more than 1e-6 |f| + 1e-8 (f0 - f); starting them from kovrin's own end,
# and counting only what they reach in its basin (see same_basin()), keeps
# the judgement local (a mixture or a Michaelis-Menten fit has several
# minima). optim(method = "L-BFGS-B") runs from the same start, judged the
# same way, and a draw where it succeeds and kovrin reports a code other
# than 0 above optim's value is counted as worse.
#
#   Rscript tools/real-fits.R [starts per problem] [seed]
#
# KOVRIN_TEST_LIB names the library to load from. Needs MASS.
args <- commandArgs(trailingOnly = TRUE)
starts <- if (length(args) >= 1) as.integer(args[1]) else 10L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
lib <- Sys.getenv("KOVRIN_TEST_LIB")
suppressPackageStartupMessages({
  library(kovrin, lib.loc = if (nzchar(lib)) c(lib, .libPaths()))
  library(MASS)
})
set.seed(seed)
options(width = 160)

problems <- list()
add <- function(name, fn, gr, reference, lower = -Inf, upper = Inf) {
  problems[[length(problems) + 1L]] <<- list(name = name, fn = fn, gr = gr,
                                              reference = reference, lower = lower,
                                              upper = upper)
}
glm_problem <- function(name, X, y, family) {
  reference <- suppressWarnings(glm.fit(X, y, family = switch(family, logit = binomial(),
    probit = binomial("probit"), poisson = poisson()),
    control = glm.control(epsilon = 1e-12, maxit = 100)))$coefficients
  fn <- switch(family,
    logit = function(b) {
      eta <- drop(X %*% b)
      sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
    },
    probit = function(b) {
      eta <- drop(X %*% b)
      -sum(y * pnorm(eta, log.p = TRUE) + (1 - y) * pnorm(-eta, log.p = TRUE))
    },
    poisson = function(b) {
      eta <- drop(X %*% b)
      sum(exp(eta) - y * eta)
    })
  gr <- switch(family,
    logit = function(b) drop(crossprod(X, plogis(drop(X %*% b)) - y)),
    probit = NULL,
    poisson = function(b) drop(crossprod(X, exp(drop(X %*% b)) - y)))
  add(name, fn, gr, unname(reference))
}

local({
  glm_problem("logit mtcars, raw", cbind(1, as.matrix(mtcars[, c("mpg", "wt", "hp", "disp")])),
              mtcars$vs, "logit")
  X <- model.matrix(~ age + parity + induced + spontaneous, infert)
  glm_problem("logit infert", X, infert$case, "logit")
  glm_problem("probit infert", X, infert$case, "probit")
  glm_problem("logit Pima, raw", cbind(1, as.matrix(Pima.tr[, c("npreg", "glu", "bp", "skin",
                                                                "bmi", "ped", "age")])),
              as.numeric(Pima.tr$type == "Yes"), "logit")
  glm_problem("poisson warpbreaks", model.matrix(~ wool * tension, warpbreaks),
              warpbreaks$breaks, "poisson")
  year <- as.numeric(time(discoveries))
  glm_problem("poisson discoveries, raw year and its square", cbind(1, year, year^2 / 1000),
              as.numeric(discoveries), "poisson")
  time <- as.numeric(time(AirPassengers))
  glm_problem("poisson AirPassengers, raw time", cbind(1, time), as.numeric(AirPassengers),
              "poisson")
})

local({
  X <- model.matrix(~ Eth + Sex + Age + Lrn, quine)
  y <- quine$Days
  theta <- function(p) p[[length(p)]]
  mean_of <- function(p) exp(drop(X %*% p[-length(p)]))
  fn <- function(p) {
    mu <- mean_of(p)
    th <- theta(p)
    -sum(lgamma(y + th) - lgamma(th) + th * log(th) + y * log(mu) - (th + y) * log(th + mu))
  }
  gr <- function(p) {
    mu <- mean_of(p)
    th <- theta(p)
    c(-drop(crossprod(X, y - (th + y) * mu / (th + mu))),
      -sum(digamma(y + th) - digamma(th) + log(th) + 1 - log(th + mu) - (th + y) / (th + mu)))
  }
  fit <- glm.nb(Days ~ Eth + Sex + Age + Lrn, quine)
  add("negative binomial quine, theta > 0", fn, gr, unname(c(coef(fit), fit$theta)),
      lower = c(rep(-Inf, ncol(X)), 1e-8))
})

local({
  w <- faithful$waiting
  add("normal mixture faithful", function(p) {
    share <- plogis(p[5])
    -sum(log(share * dnorm(w, p[1], exp(p[3])) + (1 - share) * dnorm(w, p[2], exp(p[4]))))
  }, NULL, c(54.6, 80.1, log(5.87), log(5.87), qlogis(0.36)))
  treated <- Puromycin[Puromycin$state == "treated", ]
  add("Michaelis-Menten Puromycin", function(p) {
    sum((treated$rate - p[1] * treated$conc / (p[2] + treated$conc))^2)
  }, NULL, c(212.7, 0.0641))
  add("exponential rise BOD", function(p) {
    sum((BOD$demand - p[1] * (1 - exp(-exp(p[2]) * BOD$Time)))^2)
  }, NULL, c(19.14, -0.633))
  run1 <- DNase[DNase$Run == 1, ]
  add("logistic DNase", function(p) {
    sum((run1$density - p[1] / (1 + exp((p[2] - log(run1$conc)) / p[3])))^2)
  }, NULL, c(2.345, 1.483, 1.041))
  tree1 <- Orange[Orange$Tree == 1, ]
  add("logistic Orange, raw age", function(p) {
    sum((tree1$circumference - p[1] / (1 + exp((p[2] - tree1$age) / p[3])))^2)
  }, NULL, c(154, 627, 362))
  year <- as.numeric(time(uspop))
  pop <- as.numeric(uspop)
  add("logistic uspop, raw year", function(p) sum((pop - p[1] / (1 + exp((p[2] - year) / p[3])))^2),
      NULL, c(440, 1976, 46.3))
  add("power law trees, raw", function(p) {
    sum((trees$Volume - p[1] * trees$Girth^p[2] * trees$Height^p[3])^2)
  }, NULL, c(0.0017, 1.98, 1.12))
  ozone <- as.numeric(na.omit(airquality$Ozone))
  add("Weibull ozone, in a box", function(p) -sum(dweibull(ozone, p[1], p[2], log = TRUE)),
      NULL, c(1.34, 46.1), lower = c(1e-6, 1e-6))
  add("gamma ozone, in a box", function(p) -sum(dgamma(ozone, p[1], p[2], log = TRUE)),
      function(p) c(-sum(log(p[2]) + log(ozone) - digamma(p[1])), -sum(p[1] / p[2] - ozone)),
      c(1.7, 0.04), lower = c(1e-8, 1e-8))
  add("Cauchy precip", function(p) -sum(dcauchy(precip, p[1], exp(p[2]), log = TRUE)), NULL,
      c(36, 2.2))
  lynx_log <- log(as.numeric(lynx))
  residual <- function(p) lynx_log[3:114] - p[1] - p[2] * lynx_log[2:113] - p[3] * lynx_log[1:112]
  add("AR(2) lynx, conditional sum of squares", function(p) sum(residual(p)^2), function(p) {
    e <- residual(p)
    -2 * c(sum(e), sum(e * lynx_log[2:113]), sum(e * lynx_log[1:112]))
  }, c(1.06, 1.38, -0.75))
})

# Whether `to` lies in the basin of `from`: fn finite along the straight
# path between them and nowhere 1000 times max(|f|, 1) above f(from), as it
# is across a pole (a Michaelis-Menten fit with K < 0 has local minima
# between the poles at K = -conc, and a polisher's long step can cross one).
same_basin <- function(fn, from, to) {
  f <- fn(from)
  values <- vapply(seq(0, 1, length.out = 201), function(s) fn(from + s * (to - from)), 0)
  all(is.finite(values)) && max(values) <= f + 1000 * max(abs(f), 1)
}

# The lowest value the polishers reach from `par` within its basin.
polished <- function(problem, par) {
  bounded <- any(is.finite(problem$lower)) || any(is.finite(problem$upper))
  best <- problem$fn(par)
  tries <- list(
    function() {
      fit <- nlminb(par, problem$fn, problem$gr, lower = problem$lower, upper = problem$upper,
                    control = list(rel.tol = 1e-15, eval.max = 5000, iter.max = 3000))
      list(par = fit$par, value = fit$objective)
    },
    function() optim(par, problem$fn, problem$gr, method = "L-BFGS-B", lower = problem$lower,
                     upper = problem$upper, control = list(factr = 0, pgtol = 0, maxit = 5000)),
    if (!bounded) function() {
      optim(par, problem$fn, problem$gr, method = "BFGS",
            control = list(reltol = 1e-16, maxit = 5000))
    }
  )
  for (try in Filter(Negate(is.null), tries)) {
    fit <- tryCatch(suppressWarnings(try()), error = function(e) NULL)
    if (!is.null(fit) && isTRUE(is.finite(fit$value) && fit$value < best) &&
        same_basin(problem$fn, par, fit$par)) {
      best <- fit$value
    }
  }
  best
}

rows <- list()
for (problem in problems) {
  for (start in seq_len(starts)) {
    spread <- sample(c(0.05, 0.3, 1), 1)
    x0 <- problem$reference * (1 + stats::runif(length(problem$reference), -1, 1) * spread) +
      stats::rnorm(length(problem$reference), 0, sample(c(0, 0.1, 1), 1))
    if (any(is.finite(problem$lower))) x0 <- pmax(x0, problem$lower + 0.01 * abs(problem$reference))
    f0 <- problem$fn(x0)
    if (!is.finite(f0)) next
    for (with_gr in if (is.null(problem$gr)) FALSE else c(TRUE, FALSE)) {
      gr <- if (with_gr) problem$gr
      fit <- tryCatch(suppressWarnings(lbfgs_minimize(x0, problem$fn, gr, lower = problem$lower,
                                                      upper = problem$upper)),
                      error = function(e) e)
      if (inherits(fit, "error")) {
        cat("error:", problem$name, conditionMessage(fit), "\n")
        next
      }
      peer <- tryCatch(optim(x0, problem$fn, gr, method = "L-BFGS-B", lower = problem$lower,
                             upper = problem$upper), error = function(e) NULL)
      tolerance <- function(best) 1e-6 * abs(best) + 1e-8 * (f0 - best)
      best <- polished(problem, fit$par)
      short <- (fit$value - best) / tolerance(best)
      peer_short <- if (is.null(peer)) NA_real_ else {
        peer_best <- polished(problem, peer$par)
        (peer$value - peer_best) / tolerance(peer_best)
      }
      rows[[length(rows) + 1L]] <- data.frame(
        problem = problem$name, gradient = with_gr, code = fit$convergence,
        short = short, calls = fit$counts[[1]],
        optim_code = if (is.null(peer)) NA_integer_ else peer$convergence,
        optim_short = peer_short,
        above_optim = if (is.null(peer)) NA_real_ else (fit$value - peer$value) / tolerance(best),
        start = paste(sprintf("%.17g", x0), collapse = ",")
      )
    }
  }
}
runs <- do.call(rbind, rows)
runs$false_success <- runs$code == 0 & runs$short > 1
runs$optim_false_success <- !is.na(runs$optim_code) & runs$optim_code == 0 & runs$optim_short > 1
runs$worse_than_optim <- !is.na(runs$optim_code) & runs$code != 0 & runs$optim_code == 0 &
  runs$optim_short <= 1 & runs$above_optim > 1
cat(sprintf("real fits: %d runs from %d starts per problem, seed %d\n\n", nrow(runs), starts,
            seed))
print(aggregate(cbind(runs = 1, false_success, worse_than_optim, optim_false_success) ~
                  problem + gradient, runs, sum), row.names = FALSE)
cat(sprintf("\n%d false successes, %d worse than optim; optim: %d false successes\n",
            sum(runs$false_success), sum(runs$worse_than_optim),
            sum(runs$optim_false_success)))
flagged <- runs[runs$false_success | runs$worse_than_optim, ]
if (nrow(flagged)) {
  print(flagged[, c("problem", "gradient", "code", "short", "optim_code", "start")],
        row.names = FALSE)
}
