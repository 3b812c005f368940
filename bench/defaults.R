# The stopping rules at their defaults: lbfgs_minimize() as it stops today,
# as it stopped before (gtol 1e-5 on the gradient, the relative-reduction
# test at 1e7 eps, no test on the predicted decrease), and optim(method =
# "L-BFGS-B") at its own defaults, on the Moré-Garbow-Hillstrom problems of
# the tests and on maximum-likelihood fits to R's data sets, with and
# without a gradient.
#
#   Rscript bench/defaults.R
#
# A run counts as solved when f - f* <= 1e-6 |f*| + 1e-8 (f0 - f*), with f*
# the published minimum (for the fits, the value at the fit of R's own
# function, glm, survreg or lme, which must also be within 1% of a standard
# error in every estimate). Convergence 0 on a run that is not solved is a
# false success. Every solver's fn is counted by the same wrapper, calls
# for differences included. Writes bench/defaults.csv and bench/defaults.md.
suppressPackageStartupMessages(library(kovrin))
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "..", "tests", "testthat", "helper-mgh.R"))
source(file.path(here, "..", "tests", "testthat", "helper-fits.R"))

problems <- lapply(mgh_problems(), function(p) {
  list(name = p$name, x0 = p$x0, fn = p$fn, gr = p$gr, lower = -Inf, f_star = p$fmin,
       fit = NULL)
})
for (fit in real_fits()) {
  problems[[length(problems) + 1L]] <- list(
    name = fit$name, x0 = fit$par, fn = fit$fn, gr = fit$gr, lower = fit$lower,
    f_star = fit$fn(fit$reference), fit = fit
  )
}

recorded_defaults <- list(gtol = 1e-5, ftol = 1e7 * .Machine$double.eps, dtol = 0)
solvers <- list(
  kovrin = function(p, fn, gr) {
    r <- lbfgs_minimize(p$x0, fn, gr, lower = p$lower)
    list(par = r$par, value = r$value, code = r$convergence)
  },
  kovrin_before = function(p, fn, gr) {
    r <- lbfgs_minimize(p$x0, fn, gr, lower = p$lower, control = recorded_defaults)
    list(par = r$par, value = r$value, code = r$convergence)
  },
  optim = function(p, fn, gr) {
    r <- stats::optim(p$x0, fn, gr, method = "L-BFGS-B", lower = p$lower)
    list(par = r$par, value = r$value, code = r$convergence)
  }
)

# The gap to f*, relative to |f*| (to f0 - f* where f* is 0), and for the
# fits the largest distance to the reference in standard errors.
judge <- function(p, r) {
  f0 <- p$fn(p$x0)
  ok <- r$value - p$f_star <= 1e-6 * abs(p$f_star) + 1e-8 * (f0 - p$f_star)
  se <- if (is.null(p$fit)) NA_real_ else se_steps(p$fit, r$par)[["reference"]]
  if (ok && !is.null(p$fit)) ok <- se <= 0.01
  gap <- (r$value - p$f_star) / if (p$f_star != 0) abs(p$f_star) else f0 - p$f_star
  list(solved = ok, gap = gap, se = se)
}

rows <- list()
for (p in problems) {
  for (with_gr in c(TRUE, FALSE)) {
    if (with_gr && is.null(p$gr)) next
    for (s in names(solvers)) {
      calls <- 0L
      fn <- function(x) {
        calls <<- calls + 1L
        p$fn(x)
      }
      r <- solvers[[s]](p, fn, if (with_gr) p$gr)
      j <- judge(p, r)
      rows[[length(rows) + 1L]] <- data.frame(
        problem = p$name, gradient = if (with_gr) "gr" else "differences", solver = s,
        code = r$code, solved = j$solved, false_success = r$code == 0 && !j$solved,
        relative_gap = j$gap, standard_errors = j$se, fn_calls = calls
      )
    }
  }
}
results <- do.call(rbind, rows)
write.csv(results, file.path(here, "defaults.csv"), row.names = FALSE)

cell <- function(r) sprintf("%d%s (%d)", r$fn_calls, if (r$solved) "" else " ✗", r$code)
wide <- unique(results[c("problem", "gradient")])
for (s in names(solvers)) {
  wide[[s]] <- vapply(seq_len(nrow(wide)), function(i) {
    cell(results[results$problem == wide$problem[i] & results$gradient == wide$gradient[i] &
                   results$solver == s, ])
  }, "")
}
summary_rows <- lapply(names(solvers), function(s) {
  r <- results[results$solver == s, ]
  data.frame(solver = s, solved = sum(r$solved), false_successes = sum(r$false_success),
             runs = nrow(r))
})
summary <- do.call(rbind, summary_rows)
ratio <- function(a, b, gradient) {
  x <- results[results$solver == a & results$gradient == gradient, "fn_calls"]
  y <- results[results$solver == b & results$gradient == gradient, "fn_calls"]
  stats::median(x / y)
}
ratios <- data.frame(
  comparison = c("kovrin / kovrin before", "kovrin / optim"),
  with_gr = c(ratio("kovrin", "kovrin_before", "gr"), ratio("kovrin", "optim", "gr")),
  differences = c(ratio("kovrin", "kovrin_before", "differences"),
                  ratio("kovrin", "optim", "differences"))
)
print(wide, row.names = FALSE)
cat("\n")
print(summary, row.names = FALSE)
cat("\nmedian ratios of fn calls:\n")
print(ratios, row.names = FALSE, digits = 3)
cat("\nfalse successes:\n")
print(results[results$false_success, c("problem", "gradient", "solver", "relative_gap",
                                       "standard_errors")], row.names = FALSE, digits = 2)

md <- c("| problem | gradient | kovrin | kovrin before | optim |", "|---|---|---:|---:|---:|",
        sprintf("| %s | %s | %s | %s | %s |", wide$problem, wide$gradient, wide$kovrin,
                wide$kovrin_before, wide$optim),
        "", "| solver | solved | false successes | runs |", "|---|---:|---:|---:|",
        sprintf("| %s | %d | %d | %d |", summary$solver, summary$solved,
                summary$false_successes, summary$runs),
        "", "| median ratio of fn calls | with gr | differences |", "|---|---:|---:|",
        sprintf("| %s | %.2f | %.2f |", ratios$comparison, ratios$with_gr, ratios$differences))
writeLines(md, file.path(here, "defaults.md"))
cat("wrote bench/defaults.csv and bench/defaults.md\n")
