# lbfgs_minimize() against optim(method = "L-BFGS-B"), lbfgsb3c, nloptr's
# L-BFGS and, as a baseline, optim's CG, on the Moré-Garbow-Hillstrom problems
# of the tests and on scalable problems at n = 10^3 and 10^4.
#
#   Rscript bench/minimize.R [--reps=5] [--quick]
#
# Every solver works to the same target, max |g| <= 1e-6, with m = 5 pairs
# and the relative-reduction test at the machine epsilon (factr = 1), so that
# the gradient test decides wherever the precision allows. Each solver's fn
# and gr are wrapped by the same counter. The runs are interleaved (every
# repetition runs every problem with every solver, in an order that rotates)
# and the median time of the repetitions is reported. "Time per evaluation
# beyond fn and gr" is the run's time less its evaluations times the median
# cost of fn and of gr at the start, divided by the evaluations of fn.
#
# Prints a table and per-size summaries, writes them to bench/minimize.csv
# and, as Markdown, bench/minimize.md, and plots the time per evaluation
# beyond fn and gr to bench/minimize.png. Needs the
# installed package and the bench, lbfgsb3c and nloptr packages.
suppressPackageStartupMessages({
  library(kovrin)
  library(bench)
  library(lbfgsb3c)
  library(nloptr)
})
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
quick <- "--quick" %in% args
reps_arg <- grep("^--reps=", args, value = TRUE)
reps <- if (length(reps_arg)) as.integer(sub("^--reps=", "", reps_arg)) else if (quick) 2L else 5L
source(file.path(here, "..", "tests", "testthat", "helper-mgh.R"))
source(file.path(here, "problems.R"))

gtol <- 1e-6
ftol <- .Machine$double.eps
m <- 5

problems <- c(
  lapply(mgh_problems(), function(p) c(p, n = length(p$x0))),
  unlist(lapply(c(1e3, if (!quick) 1e4), function(n) {
    lapply(scalable_problems(n), function(p) c(p, n = n))
  }), recursive = FALSE)
)

# One counter for every solver: fn and gr as the solver sees them.
counter <- new.env()
counted <- function(p) {
  list(fn = function(x) {
    counter$fn <- counter$fn + 1L
    p$fn(x)
  }, gr = function(x) {
    counter$gr <- counter$gr + 1L
    p$gr(x)
  })
}

solvers <- list(
  kovrin = function(x0, fn, gr) {
    lbfgs_minimize(x0, fn, gr, m = m, control = list(gtol = gtol, ftol = ftol, maxit = 1e4))$par
  },
  optim = function(x0, fn, gr) {
    optim(x0, fn, gr, method = "L-BFGS-B",
          control = list(lmm = m, pgtol = gtol, factr = ftol / .Machine$double.eps,
                         maxit = 1e4))$par
  },
  lbfgsb3c = function(x0, fn, gr) {
    lbfgsb3c(x0, fn, gr, control = list(lmm = m, pgtol = gtol,
                                        factr = ftol / .Machine$double.eps, maxit = 1e4))$par
  },
  nloptr = function(x0, fn, gr) {
    nloptr(x0, eval_f = fn, eval_grad_f = gr,
           opts = list(algorithm = "NLOPT_LD_LBFGS", vector_storage = m,
                       ftol_rel = ftol, xtol_rel = 0, maxeval = 1e5))$solution
  },
  optim_cg = function(x0, fn, gr) {
    optim(x0, fn, gr, method = "CG", control = list(reltol = ftol, maxit = 2e4))$par
  }
)

run_once <- function(p, solver) {
  f <- counted(p)
  counter$fn <- counter$gr <- 0L
  start <- hires_time()
  par <- solver(p$x0, f$fn, f$gr)
  seconds <- as.numeric(hires_time() - start)
  list(seconds = seconds, fn = counter$fn, gr = counter$gr,
       grad = max(abs(p$gr(par))), value = p$fn(par))
}

cat(sprintf("%d problems, %d solvers, %d repetitions\n", length(problems), length(solvers), reps))
first <- list()
times <- array(NA_real_, c(length(problems), length(solvers), reps))
for (r in seq_len(reps)) {
  for (i in seq_along(problems)) {
    order <- (seq_along(solvers) + r + i - 2) %% length(solvers) + 1
    for (j in order) {
      out <- run_once(problems[[i]], solvers[[j]])
      times[i, j, r] <- out$seconds
      if (r == 1) first[[paste(i, j)]] <- out
    }
  }
  cat(sprintf("repetition %d done\n", r))
}

# The cost of fn and gr alone, at each start.
costs <- t(vapply(problems, function(p) {
  b <- mark(p$fn(p$x0), p$gr(p$x0), check = FALSE, min_iterations = 50, time_unit = "s")
  as.numeric(b$median)
}, numeric(2)))

rows <- list()
for (i in seq_along(problems)) {
  for (j in seq_along(solvers)) {
    out <- first[[paste(i, j)]]
    seconds <- median(times[i, j, ])
    beyond <- (seconds - out$fn * costs[i, 1] - out$gr * costs[i, 2]) / out$fn
    rows[[length(rows) + 1]] <- data.frame(
      problem = problems[[i]]$name, n = problems[[i]]$n, solver = names(solvers)[j],
      fn_evals = out$fn, gr_evals = out$gr, seconds = seconds,
      us_per_eval_beyond = beyond * 1e6, max_abs_grad = out$grad, value = out$value,
      solved = out$grad <= gtol)
  }
}
results <- do.call(rbind, rows)
write.csv(results, file.path(here, "minimize.csv"), row.names = FALSE)

wide <- function(column) {
  w <- reshape(results[c("problem", "n", "solver", column)], idvar = c("problem", "n"),
               timevar = "solver", direction = "wide")
  names(w) <- sub(paste0("^", column, "\\."), "", names(w))
  w
}
evals <- wide("fn_evals")
secs <- wide("seconds")
solved <- wide("solved")
table <- data.frame(problem = evals$problem, n = evals$n)
for (s in names(solvers)) {
  table[[s]] <- sprintf("%5d %8.4f%s", evals[[s]], secs[[s]], ifelse(solved[[s]], " ", "*"))
}
cat("\nfn evaluations, median seconds; * = not solved (max |g| > 1e-6 at the end)\n\n")
print(table, row.names = FALSE, right = FALSE)

ratio_time <- secs$kovrin / secs$optim
ratio_evals <- evals$kovrin / evals$optim
groups <- list("all" = rep(TRUE, nrow(secs)), "n <= 100" = secs$n <= 100,
               "n = 1000" = secs$n == 1e3, "n = 10000" = secs$n == 1e4)
cat("\nkovrin against optim L-BFGS-B, medians over problems:\n")
for (g in names(groups)) {
  sel <- groups[[g]]
  if (!any(sel)) next
  cat(sprintf("  %-9s  time ratio %.3f   evaluations ratio %.3f   (%d problems)\n",
              g, median(ratio_time[sel]), median(ratio_evals[sel]), sum(sel)))
}
cat("\nsolved, of", nrow(secs), "problems:\n")
for (s in names(solvers)) cat(sprintf("  %-9s %d\n", s, sum(solved[[s]])))
missed <- solved$optim & !solved$kovrin
cat(sprintf("solved by optim but not by kovrin: %s\n",
            if (any(missed)) paste(solved$problem[missed], collapse = ", ") else "none"))
cat("\nmedian time per evaluation beyond fn and gr (microseconds):\n")
per_size <- aggregate(us_per_eval_beyond ~ solver + n, results, median)
per_size_wide <- reshape(per_size, idvar = "n", timevar = "solver", direction = "wide")
names(per_size_wide) <- sub("^us_per_eval_beyond\\.", "", names(per_size_wide))
print(round(per_size_wide, 1), row.names = FALSE)

# The same table and summary in Markdown, for the README.
cell <- function(s) {
  sprintf("%d / %.2f%s", evals[[s]], 1e3 * secs[[s]], ifelse(solved[[s]], "", " ✗"))
}
md <- c(
  sprintf("| problem | n | %s |", paste(names(solvers), collapse = " | ")),
  sprintf("|---|---:|%s", strrep("---:|", length(solvers))),
  sprintf("| %s | %s | %s |", evals$problem, format(evals$n, big.mark = ","),
          do.call(paste, c(lapply(names(solvers), cell), sep = " | "))),
  "",
  "| problems | kovrin / optim, time | kovrin / optim, evaluations |",
  "|---|---:|---:|",
  vapply(names(groups)[vapply(groups, any, NA)], function(g) {
    sel <- groups[[g]]
    sprintf("| %s (%d) | %.2f | %.2f |", g, sum(sel), median(ratio_time[sel]),
            median(ratio_evals[sel]))
  }, "")
)
writeLines(md, file.path(here, "minimize.md"))

grDevices::png(file.path(here, "minimize.png"), width = 800, height = 520)
colours <- c(kovrin = "firebrick", optim = "black", lbfgsb3c = "darkorange",
             nloptr = "steelblue", optim_cg = "grey60")
positive <- pmax(results$us_per_eval_beyond, 0.1)
plot(results$n, positive, log = "xy", type = "n", xlab = "n (parameters)",
     ylab = "microseconds per evaluation beyond fn and gr",
     main = "Cost of the solver itself, per evaluation")
for (s in names(solvers)) {
  sel <- results$solver == s
  points(jitter(results$n[sel], 0.3), positive[sel], col = colours[[s]], pch = 16, cex = 0.7)
  med <- per_size[per_size$solver == s, ]
  lines(med$n, pmax(med$us_per_eval_beyond, 0.1), col = colours[[s]], lwd = 2)
}
legend("topleft", legend = names(solvers), col = colours[names(solvers)], lwd = 2, bty = "n")
invisible(grDevices::dev.off())
cat("\nwrote bench/minimize.csv, bench/minimize.md and bench/minimize.png\n")
