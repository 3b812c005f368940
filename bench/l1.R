# L1-penalized fits against glmnet, the R standard for the lasso: least
# squares and logistic regression with an unpenalized intercept, 500
# observations and 100 to 10,000 features (a fixed seed, 20 true effects),
# one penalty each, at 0.2 times the smallest penalty that zeros every
# coefficient. Both solve the same objective: glmnet's with standardize =
# FALSE, times the number of observations, that is
#   0.5 RSS + N lambda sum |beta_j|            (least squares),
#   -loglik + N lambda sum |beta_j|            (logistic),
# glmnet at thresh = 1e-14, kovrin at its defaults and with gtol set to the
# optimality-condition violation glmnet reached ("same accuracy"). Reports
# the objective's relative gap to glmnet's, whether the supports agree, the
# largest violation of the optimality conditions (|g_j| <= N lambda at a
# zero, g_j + N lambda sign(beta_j) = 0 elsewhere), kovrin's evaluations,
# and medians of interleaved timings.
#
#   Rscript bench/l1.R [rounds]
#
# glmnet is needed for this benchmark only. Writes bench/l1.md.
suppressPackageStartupMessages({
  library(kovrin)
  library(glmnet)
})
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
rounds <- as.integer(c(commandArgs(trailingOnly = TRUE), 3)[1])

# fn and gr for kovrin, written as a user who cares for speed would: the
# linear predictor from the non-zero coefficients only, kept for the
# gradient at the same point.
lasso_problem <- function(family, n_obs, p, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n_obs * p), n_obs)
  effects <- c(rep(c(1, -1), 10), rep(0, p - 20))
  eta <- drop(X %*% effects)
  y <- if (family == "gaussian") eta + stats::rnorm(n_obs) else stats::rbinom(n_obs, 1, stats::plogis(eta))
  kept <- new.env()
  kept$beta <- NULL
  linear <- function(beta) {
    if (identical(beta, kept$beta)) return(kept$eta)
    nz <- which(beta[-1] != 0)
    eta <- beta[1] + if (length(nz)) drop(X[, nz, drop = FALSE] %*% beta[-1][nz]) else 0
    kept$beta <- beta
    kept$eta <- eta
    eta
  }
  if (family == "gaussian") {
    fn <- function(beta) 0.5 * sum((y - linear(beta))^2)
    gr <- function(beta) {
      r <- linear(beta) - y
      c(sum(r), drop(crossprod(X, r)))
    }
  } else {
    fn <- function(beta) {
      eta <- linear(beta)
      sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
    }
    gr <- function(beta) {
      r <- stats::plogis(linear(beta)) - y
      c(sum(r), drop(crossprod(X, r)))
    }
  }
  lambda_max <- max(abs(crossprod(X, y - mean(y)))) / n_obs
  lambda <- 0.2 * lambda_max
  list(family = family, X = X, y = y, fn = fn, gr = gr, lambda = lambda,
       l1 = c(0, rep(n_obs * lambda, p)), p = p)
}

violation <- function(beta, g, l1) {
  zero <- beta == 0
  max(c(pmax(abs(g[zero]) - l1[zero], 0), abs(g[!zero] + l1[!zero] * sign(beta[!zero]))))
}

run_glmnet <- function(problem) {
  fit <- glmnet(problem$X, problem$y, family = problem$family, lambda = problem$lambda,
                standardize = FALSE, thresh = 1e-14, maxit = 1e7)
  c(as.numeric(fit$a0), as.numeric(fit$beta))
}

run_kovrin <- function(problem, gtol = NULL) {
  control <- list(l1 = problem$l1)
  if (!is.null(gtol)) control$gtol <- gtol
  lbfgs_minimize(numeric(problem$p + 1), problem$fn, problem$gr, control = control)
}

rows <- list()
for (family in c("gaussian", "binomial")) {
  for (p in c(100, 1000, 10000)) {
    problem <- lasso_problem(family, 500, p)
    objective <- function(beta) problem$fn(beta) + sum(problem$l1 * abs(beta))
    reference <- run_glmnet(problem)
    accuracy <- violation(reference, problem$gr(reference), problem$l1)
    seconds <- list(glmnet = numeric(0), kovrin = numeric(0), kovrin_same = numeric(0))
    for (round in seq_len(rounds)) {
      seconds$glmnet[round] <- system.time(run_glmnet(problem))[["elapsed"]]
      seconds$kovrin[round] <- system.time(fit <- run_kovrin(problem))[["elapsed"]]
      seconds$kovrin_same[round] <- system.time(same <- run_kovrin(problem, accuracy))[["elapsed"]]
    }
    for (run in list(list(name = "defaults", fit = fit, seconds = seconds$kovrin),
                     list(name = "gtol = glmnet's", fit = same, seconds = seconds$kovrin_same))) {
      f <- run$fit
      rows[[length(rows) + 1L]] <- data.frame(
        family = family, features = p, kovrin = run$name,
        gap = signif((objective(f$par) - objective(reference)) / abs(objective(reference)), 2),
        support = if (identical(f$par != 0, reference != 0)) "same"
                  else sprintf("%d differ", sum((f$par != 0) != (reference != 0))),
        nonzero = f$nonzero, code = f$convergence,
        violation_kovrin = signif(violation(f$par, problem$gr(f$par), problem$l1), 2),
        violation_glmnet = signif(accuracy, 2),
        evals = sprintf("%d/%d", f$counts[["function"]], f$counts[["gradient"]]),
        kovrin_s = round(stats::median(run$seconds), 3),
        glmnet_s = round(stats::median(seconds$glmnet), 3),
        ratio = round(stats::median(run$seconds) / stats::median(seconds$glmnet), 1)
      )
    }
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

header <- paste("|", paste(names(table), collapse = " | "), "|")
rule <- paste("|", paste(ifelse(vapply(table, is.numeric, TRUE), "---:", "---"), collapse = " | "),
              "|")
body <- apply(format(table), 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|"))
writeLines(c(header, rule, body), file.path(here, "l1.md"))
