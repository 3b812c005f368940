# Warm starts along a path of penalties: a ridge-penalized logistic
# regression with 500 parameters (1,000 observations, a fixed seed), fitted
# at 10 penalties from 100 down to 0.1, each fit started from the previous
# solution's par alone ("cold") or from its par and memory ("warm"), at
# several memory sizes. A third path ("exact") is a yardstick: its memory's
# pairs are made exact for the next problem before each fit, the change of
# the new gradient over each stored step (k + 1 gradients at the points the
# earlier run went through, not counted), which bounds what any memory of
# the same steps could save. Counts the calls of fn (the same wrapper for
# every run); times are medians of interleaved rounds.
#
#   Rscript bench/warm-start.R [rounds]
#
# Writes bench/warm-start.md.
suppressPackageStartupMessages(library(kovrin))
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
rounds <- as.integer(c(commandArgs(trailingOnly = TRUE), 3)[1])

set.seed(42)
n_obs <- 1000
p <- 500
X <- matrix(rnorm(n_obs * p), n_obs)
beta <- rnorm(p) * (runif(p) < 0.2)
y <- rbinom(n_obs, 1, plogis(drop(X %*% beta) / 3))
calls <- 0
nll <- function(b, lambda) {
  calls <<- calls + 1
  eta <- drop(X %*% b)
  sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta) + lambda * sum(b^2)
}
nll_gr <- function(b, lambda) drop(crossprod(X, plogis(drop(X %*% b)) - y)) + 2 * lambda * b
penalties <- 10^seq(2, -1, length.out = 10)

# The memory with each pair's y taken again on the problem at `lambda`:
# the earlier run's last k + 1 iterates are par less the stored steps.
exact_memory <- function(memory, par, lambda) {
  k <- ncol(memory$S)
  if (k == 0L) return(memory)
  points <- matrix(par, p, k + 1L)
  for (i in k:1) points[, i] <- points[, i + 1L] - memory$S[, i]
  G <- vapply(seq_len(k + 1L), function(i) nll_gr(points[, i], lambda), numeric(p))
  memory$Y <- G[, -1L, drop = FALSE] - G[, -(k + 1L), drop = FALSE]
  memory$gamma <- sum(memory$S[, k] * memory$Y[, k]) / sum(memory$Y[, k]^2)
  memory
}

along_path <- function(kind, m) {
  par <- numeric(p)
  memory <- NULL
  calls <<- 0
  codes <- integer(0)
  values <- numeric(0)
  seconds <- system.time(for (lambda in penalties) {
    ctrl <- list(m = m)
    if (kind == "exact" && !is.null(memory)) memory <- exact_memory(memory, par, lambda)
    if (kind != "cold" && !is.null(memory)) ctrl$memory <- memory
    fit <- lbfgs_minimize(par, nll, nll_gr, lambda = lambda, control = ctrl)
    par <- fit$par
    memory <- fit$memory
    codes <- c(codes, fit$convergence)
    values <- c(values, fit$value)
  })[["elapsed"]]
  list(evals = calls, seconds = seconds, codes = codes, values = values)
}

rows <- list()
for (m in c(5, 10, 20, 50)) {
  runs <- list(cold = list(), warm = list())
  for (round in seq_len(rounds)) {
    for (kind in c("cold", "warm")) {
      runs[[kind]][[round]] <- along_path(kind, m)
    }
  }
  cold <- runs$cold[[1]]
  warm <- runs$warm[[1]]
  exact <- along_path("exact", m)
  rows[[length(rows) + 1L]] <- data.frame(
    m = m, cold_evals = cold$evals, warm_evals = warm$evals,
    ratio = round(warm$evals / cold$evals, 3), exact_evals = exact$evals,
    exact_ratio = round(exact$evals / cold$evals, 3),
    cold_seconds = median(vapply(runs$cold, `[[`, 0, "seconds")),
    warm_seconds = median(vapply(runs$warm, `[[`, 0, "seconds")),
    all_converged = all(c(cold$codes, warm$codes, exact$codes) == 0),
    largest_value_gap = signif(max(abs(cold$values - warm$values) / abs(cold$values)), 2)
  )
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

header <- paste("|", paste(names(table), collapse = " | "), "|")
rule <- paste("|", paste(rep("---:", ncol(table)), collapse = " | "), "|")
body <- apply(format(table), 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|"))
writeLines(c(header, rule, body), file.path(here, "warm-start.md"))
