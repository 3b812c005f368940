# Without a gradient: calls of fn that lbfgs_minimize(gr = NULL) needs
# beside optim(method = "L-BFGS-B") and lbfgsb3c, each by its own
# differences, to the same final accuracy. Each peer runs at its defaults;
# its final largest gradient component, measured with the analytic
# gradient, is the target kovrin is then held to (control$gtol), and
# kovrin's own final value of it is measured the same way. Problems: the
# Moré-Garbow-Hillstrom problems of the tests and the benchmark's scalable
# problems at n = 100. Every solver's fn is counted by the same wrapper.
#
#   Rscript bench/differences.R
#
# Writes bench/differences.md.
suppressPackageStartupMessages({
  library(kovrin)
  library(lbfgsb3c)
})
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
source(file.path(here, "..", "tests", "testthat", "helper-mgh.R"))
source(file.path(here, "problems.R"))

problems <- c(mgh_problems(), scalable_problems(100))
counted <- function(fn) {
  calls <- 0
  list(fn = function(x) {
    calls <<- calls + 1
    fn(x)
  }, calls = function() calls)
}
peers <- list(
  optim = function(p, fn) stats::optim(p$x0, fn, method = "L-BFGS-B")$par,
  lbfgsb3c = function(p, fn) suppressWarnings(lbfgsb3c(p$x0, fn))$par
)

rows <- list()
for (p in problems) {
  for (peer in names(peers)) {
    w <- counted(p$fn)
    par <- tryCatch(peers[[peer]](p, w$fn), error = function(e) rep(NA_real_, length(p$x0)))
    target <- max(abs(p$gr(par)))
    peer_calls <- w$calls()
    k <- counted(p$fn)
    fit <- lbfgs_minimize(p$x0, k$fn, control = list(gtol = target))
    rows[[length(rows) + 1L]] <- data.frame(
      problem = p$name, n = length(p$x0), peer = peer,
      peer_calls = peer_calls, peer_max_g = signif(target, 2),
      kovrin_calls = k$calls(), kovrin_max_g = signif(max(abs(p$gr(fit$par))), 2),
      kovrin_code = fit$convergence,
      ratio = round(k$calls() / peer_calls, 2)
    )
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
medians <- tapply(table$ratio, table$peer, stats::median)
cat("\nmedian ratio of kovrin's fn calls to the peer's, at the peer's accuracy:\n")
print(round(medians, 2))

header <- paste("|", paste(names(table), collapse = " | "), "|")
rule <- paste("|", paste(ifelse(vapply(table, is.numeric, TRUE), "---:", "---"), collapse = " | "),
              "|")
body <- apply(format(table), 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|"))
summary <- sprintf("| median ratio | %s |", paste(sprintf("%s %.2f", names(medians), medians),
                                                 collapse = ", "))
writeLines(c(header, rule, body, "", "| | |", "|---|---|", summary),
           file.path(here, "differences.md"))
