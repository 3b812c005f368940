# lbfgs_minimize() against optim(method = "L-BFGS-B"), lbfgsb3c, nloptr's
# L-BFGS and, as a baseline, optim's CG, on the Moré-Garbow-Hillstrom problems
# of the tests and on scalable problems at n = 10^3 and 10^4.
#
#   Rscript bench/minimize.R [--reps=5] [--quick] [--only=free|bounds]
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
# beyond fn and gr to man/figures/minimize.png. Then the same for the bounded
# problems (MINPACK-2's elastic-plastic torsion and journal bearing problems
# on 2,500 and 10,000 grid points, nonnegative least squares and others),
# without CG, with the KKT residual (the largest component of the projected
# gradient) beside each result and the evaluations any solver made outside
# the box, to bench/minimize-bounds.csv and .md. --only=free or
# --only=bounds runs one part. Needs the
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
source(file.path(here, "floor.R"))

gtol <- 1e-6
ftol <- .Machine$double.eps
m <- 5
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
part <- if (length(only)) only else c("free", "bounds", "scaling")

# One counter for every solver: fn and gr as the solver sees them, and how
# many of their points lay outside the box.
counter <- new.env()
counted <- function(p) {
  lower <- rep_len(if (is.null(p$lower)) -Inf else p$lower, length(p$x0))
  upper <- rep_len(if (is.null(p$upper)) Inf else p$upper, length(p$x0))
  outside <- function(x) if (any(x < lower | x > upper)) counter$outside <- counter$outside + 1L
  list(fn = function(x) {
    counter$fn <- counter$fn + 1L
    outside(x)
    p$fn(x)
  }, gr = function(x) {
    counter$gr <- counter$gr + 1L
    outside(x)
    p$gr(x)
  }, lower = lower, upper = upper)
}

factr <- ftol / .Machine$double.eps
free_solvers <- list(
  kovrin = function(x0, f) {
    lbfgs_minimize(x0, f$fn, f$gr, control = list(m = m, gtol = gtol, ftol = ftol, maxit = 1e4))$par
  },
  floor = function(x0, f) floor_lbfgs(x0, f$fn, f$gr, m = m, gtol = gtol, maxit = 1e4),
  optim = function(x0, f) {
    optim(x0, f$fn, f$gr, method = "L-BFGS-B",
          control = list(lmm = m, pgtol = gtol, factr = factr, maxit = 1e4))$par
  },
  lbfgsb3c = function(x0, f) {
    lbfgsb3c(x0, f$fn, f$gr, control = list(lmm = m, pgtol = gtol, factr = factr, maxit = 1e4))$par
  },
  nloptr = function(x0, f) {
    nloptr(x0, eval_f = f$fn, eval_grad_f = f$gr,
           opts = list(algorithm = "NLOPT_LD_LBFGS", vector_storage = m,
                       ftol_rel = ftol, xtol_rel = 0, maxeval = 1e5))$solution
  },
  optim_cg = function(x0, f) {
    optim(x0, f$fn, f$gr, method = "CG", control = list(reltol = ftol, maxit = 2e4))$par
  }
)
bounded_solvers <- list(
  kovrin = function(x0, f) {
    lbfgs_minimize(x0, f$fn, f$gr, lower = f$lower, upper = f$upper,
                   control = list(m = m, gtol = gtol, ftol = ftol, maxit = 1e4))$par
  },
  optim = function(x0, f) {
    optim(x0, f$fn, f$gr, method = "L-BFGS-B", lower = f$lower, upper = f$upper,
          control = list(lmm = m, pgtol = gtol, factr = factr, maxit = 1e4))$par
  },
  lbfgsb3c = function(x0, f) {
    lbfgsb3c(x0, f$fn, f$gr, lower = f$lower, upper = f$upper,
             control = list(lmm = m, pgtol = gtol, factr = factr, maxit = 1e4))$par
  },
  nloptr = function(x0, f) {
    nloptr(x0, eval_f = f$fn, eval_grad_f = f$gr, lb = f$lower, ub = f$upper,
           opts = list(algorithm = "NLOPT_LD_LBFGS", vector_storage = m,
                       ftol_rel = ftol, xtol_rel = 0, maxeval = 1e5))$solution
  }
)

# The largest component of the projected gradient P(x - g) - x: the KKT
# residual of a box-constrained problem, and max |g| without bounds.
kkt_residual <- function(p, x) {
  f <- counted(p)
  max(abs(pmin(pmax(x - p$gr(x), f$lower), f$upper) - x))
}

run_once <- function(p, solver) {
  f <- counted(p)
  counter$fn <- counter$gr <- counter$outside <- 0L
  start <- hires_time()
  par <- solver(p$x0, f)
  seconds <- as.numeric(hires_time() - start)
  list(seconds = seconds, fn = counter$fn, gr = counter$gr, outside = counter$outside,
       kkt = kkt_residual(p, par), value = p$fn(par))
}

# Every repetition runs every problem with every solver, in an order that
# rotates; times are medians over the repetitions, counts from the first.
benchmark <- function(problems, solvers) {
  first <- list()
  times <- array(NA_real_, c(length(problems), length(solvers), reps))
  # A first run of each solver, not timed, so that no timing includes the
  # compilation of R code on its first call.
  for (solver in solvers) run_once(problems[[1]], solver)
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
        problem = problems[[i]]$name, n = length(problems[[i]]$x0), solver = names(solvers)[j],
        fn_evals = out$fn, gr_evals = out$gr, seconds = seconds,
        us_per_eval_beyond = beyond * 1e6, kkt = out$kkt, value = out$value,
        outside = out$outside)
    }
  }
  do.call(rbind, rows)
}

wide <- function(results, column) {
  w <- reshape(results[c("problem", "n", "solver", column)], idvar = c("problem", "n"),
               timevar = "solver", direction = "wide")
  names(w) <- sub(paste0("^", column, "\\."), "", names(w))
  w
}

# Prints the table and the summaries, and writes them to bench/NAME.csv and,
# as Markdown, bench/NAME.md. `solved` is a data frame like wide()'s.
report <- function(results, solvers, solved, groups, name, kkt_column) {
  write.csv(results, file.path(here, paste0(name, ".csv")), row.names = FALSE)
  evals <- wide(results, "fn_evals")
  secs <- wide(results, "seconds")
  kkt <- wide(results, "kkt")
  outside <- wide(results, "outside")
  table <- data.frame(problem = evals$problem, n = evals$n)
  for (s in names(solvers)) {
    table[[s]] <- sprintf("%5d %8.4f%s%s", evals[[s]], secs[[s]],
                          if (kkt_column) sprintf(" %7.1e", kkt[[s]]) else "",
                          ifelse(solved[[s]], " ", "*"))
  }
  cat(sprintf("\nfn evaluations, median seconds%s; * = not solved\n\n",
              if (kkt_column) ", KKT residual" else ""))
  print(table, row.names = FALSE, right = FALSE)
  ratio_time <- secs$kovrin / secs$optim
  ratio_evals <- evals$kovrin / evals$optim
  groups <- groups[vapply(groups, function(g) any(g(evals$n)), NA)]
  cat("\nkovrin against optim L-BFGS-B, medians over problems:\n")
  for (g in names(groups)) {
    sel <- groups[[g]](evals$n)
    cat(sprintf("  %-10s  time ratio %.3f   evaluations ratio %.3f   (%d problems)\n",
                g, median(ratio_time[sel]), median(ratio_evals[sel]), sum(sel)))
  }
  cat("\nsolved, of", nrow(evals), "problems:\n")
  for (s in names(solvers)) cat(sprintf("  %-9s %d\n", s, sum(solved[[s]])))
  missed <- solved$optim & !solved$kovrin
  cat(sprintf("solved by optim but not by kovrin: %s\n",
              if (any(missed)) paste(evals$problem[missed], collapse = ", ") else "none"))
  cat(sprintf("evaluations outside the box: %s\n",
              paste(sprintf("%s %d", names(solvers), colSums(outside[names(solvers)])),
                    collapse = ", ")))
  cell <- function(s) {
    sprintf("%d / %.2f%s%s", evals[[s]], 1e3 * secs[[s]],
            if (kkt_column) sprintf(" / %.0e", kkt[[s]]) else "",
            ifelse(solved[[s]], "", " ✗"))
  }
  md <- c(
    sprintf("| problem | n | %s |", paste(names(solvers), collapse = " | ")),
    sprintf("|---|---:|%s", strrep("---:|", length(solvers))),
    sprintf("| %s | %s | %s |", evals$problem, format(evals$n, big.mark = ","),
            do.call(paste, c(lapply(names(solvers), cell), sep = " | "))),
    "",
    "| problems | kovrin / optim, time | kovrin / optim, evaluations |",
    "|---|---:|---:|",
    vapply(names(groups), function(g) {
      sel <- groups[[g]](evals$n)
      sprintf("| %s (%d) | %.2f | %.2f |", g, sum(sel), median(ratio_time[sel]),
              median(ratio_evals[sel]))
    }, "")
  )
  writeLines(md, file.path(here, paste0(name, ".md")))
  cat(sprintf("wrote bench/%s.csv and bench/%s.md\n", name, name))
}

if ("free" %in% part) {
  problems <- c(
    mgh_problems(),
    unlist(lapply(c(1e3, if (!quick) 1e4), scalable_problems), recursive = FALSE)
  )
  cat(sprintf("unconstrained: %d problems, %d solvers, %d repetitions\n",
              length(problems), length(free_solvers), reps))
  results <- benchmark(problems, free_solvers)
  solved <- wide(results, "kkt")
  for (s in names(free_solvers)) solved[[s]] <- solved[[s]] <= gtol
  report(results, free_solvers, solved, name = "minimize", kkt_column = FALSE, groups = list(
    "all" = function(n) rep(TRUE, length(n)), "n <= 100" = function(n) n <= 100,
    "n = 1000" = function(n) n == 1e3, "n = 10000" = function(n) n == 1e4))

  cat("\nmedian time per evaluation beyond fn and gr (microseconds):\n")
  per_size <- aggregate(us_per_eval_beyond ~ solver + n, results, median)
  per_size_wide <- reshape(per_size, idvar = "n", timevar = "solver", direction = "wide")
  names(per_size_wide) <- sub("^us_per_eval_beyond\\.", "", names(per_size_wide))
  print(round(per_size_wide, 1), row.names = FALSE)

  grDevices::png(file.path(here, "..", "man", "figures", "minimize.png"), width = 800, height = 520)
  colours <- c(kovrin = "firebrick", floor = "forestgreen", optim = "black",
               lbfgsb3c = "darkorange", nloptr = "steelblue", optim_cg = "grey60")
  positive <- pmax(results$us_per_eval_beyond, 0.1)
  plot(results$n, positive, log = "xy", type = "n", xlab = "n (parameters)",
       ylab = "microseconds per evaluation beyond fn and gr",
       main = "Cost of the solver itself, per evaluation")
  for (s in names(free_solvers)) {
    sel <- results$solver == s
    points(jitter(results$n[sel], 0.3), positive[sel], col = colours[[s]], pch = 16, cex = 0.7)
    med <- per_size[per_size$solver == s, ]
    lines(med$n, pmax(med$us_per_eval_beyond, 0.1), col = colours[[s]], lwd = 2)
  }
  legend("topleft", legend = names(free_solvers), col = colours[names(free_solvers)], lwd = 2,
         bty = "n")
  invisible(grDevices::dev.off())
  cat("wrote man/figures/minimize.png\n")
}

if ("bounds" %in% part) {
  problems <- bounded_problems()
  if (quick) problems <- problems[vapply(problems, function(p) length(p$x0) <= 2500, NA)]
  cat(sprintf("\nbounded: %d problems, %d solvers, %d repetitions\n",
              length(problems), length(bounded_solvers), reps))
  results <- benchmark(problems, bounded_solvers)
  # Solved: a KKT residual of at most 1e-5, or optim's value to 1e-8.
  kkt <- wide(results, "kkt")
  value <- wide(results, "value")
  solved <- kkt
  for (s in names(bounded_solvers)) {
    solved[[s]] <- kkt[[s]] <= 1e-5 |
      abs(value[[s]] - value$optim) <= 1e-8 * pmax(abs(value$optim), 1)
  }
  report(results, bounded_solvers, solved, name = "minimize-bounds", kkt_column = TRUE,
         groups = list("all" = function(n) rep(TRUE, length(n))))
}

# The loop's cost against the yardstick of bench/floor.R and optim's compiled
# loop from n = 10 to 10^6, on the extended Rosenbrock function, and the
# peak memory of each at n = 10^5 and 10^6 on the quadratic: the largest
# resident size of a separate R process during 30 iterations (the pairs are
# full after 5), less its size before the run.
if ("scaling" %in% part) {
  sizes <- c(10, 100, 1e3, 1e4, 1e5, if (!quick) 1e6)
  solvers <- free_solvers[c("kovrin", "floor", "optim")]
  problems <- lapply(sizes, function(n) scalable_problems(n)[[1]])
  cat(sprintf("\nscaling: n = %s, %d repetitions\n", paste(sizes, collapse = ", "), reps))
  results <- benchmark(problems, solvers)
  per_eval <- wide(results, "us_per_eval_beyond")
  evals <- wide(results, "fn_evals")

  peak_code <- '
    suppressPackageStartupMessages(library(kovrin))
    args <- commandArgs(trailingOnly = TRUE)
    source(file.path(args[1], "problems.R"))
    source(file.path(args[1], "floor.R"))
    n <- as.numeric(args[3])
    p <- scalable_problems(n)[[5]]
    kb <- function(field) {
      line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line))
    }
    run <- switch(args[2],
      kovrin = function() lbfgs_minimize(p$x0, p$fn, p$gr,
                                         control = list(m = 5, gtol = 0, ftol = 0, maxit = 30)),
      floor = function() floor_lbfgs(p$x0, p$fn, p$gr, m = 5, gtol = 0, maxit = 30),
      optim = function() optim(p$x0, p$fn, p$gr, method = "L-BFGS-B",
                               control = list(lmm = 5, pgtol = 0, factr = 0, maxit = 30)))
    invisible(gc())
    before <- kb("VmRSS")
    writeLines("5", "/proc/self/clear_refs")
    invisible(run())
    cat((kb("VmHWM") - before) / 1024, "\\n")
  '
  peak_mb <- function(solver, n) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c("-e", shQuote(peak_code), shQuote(here), solver, format(n, scientific = FALSE)),
                   stdout = TRUE)
    as.numeric(out[length(out)])
  }
  memory_sizes <- intersect(c(1e5, 1e6), sizes)
  peaks <- sapply(names(solvers), function(s) vapply(memory_sizes, peak_mb, 0, solver = s))
  peaks <- matrix(peaks, nrow = length(memory_sizes), dimnames = list(NULL, names(solvers)))

  cat("\nmicroseconds per evaluation beyond fn and gr (fn evaluations):\n")
  table <- data.frame(n = per_eval$n)
  for (s in names(solvers)) {
    table[[s]] <- sprintf("%10.1f (%d)", per_eval[[s]], evals[[s]])
  }
  table$kovrin_floor <- round(per_eval$kovrin / per_eval$floor, 2)
  table$kovrin_optim <- round(per_eval$kovrin / per_eval$optim, 2)
  print(table, row.names = FALSE)
  cat("\npeak memory above the problem's own (MB), quadratic, 30 iterations, m = 5:\n")
  print(data.frame(n = memory_sizes, round(peaks)), row.names = FALSE)

  us <- function(v) ifelse(v >= 1000, sprintf("%.2f ms", v / 1000), sprintf("%.1f µs", v))
  md <- c(
    "| n | kovrin | floor | optim | kovrin / floor | kovrin / optim |",
    "|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %.2f | %.2f |", format(per_eval$n, big.mark = ",",
                                                          scientific = FALSE),
            us(per_eval$kovrin), us(per_eval$floor), us(per_eval$optim),
            per_eval$kovrin / per_eval$floor, per_eval$kovrin / per_eval$optim),
    "",
    "| n | kovrin, MB | floor, MB | optim, MB |",
    "|---:|---:|---:|---:|",
    sprintf("| %s | %.0f | %.0f | %.0f |", format(memory_sizes, big.mark = ",", scientific = FALSE),
            peaks[, "kovrin"], peaks[, "floor"], peaks[, "optim"])
  )
  write.csv(cbind(results[c("n", "solver", "fn_evals", "gr_evals", "seconds",
                            "us_per_eval_beyond")]), file.path(here, "minimize-scaling.csv"),
            row.names = FALSE)
  writeLines(md, file.path(here, "minimize-scaling.md"))
  cat("wrote bench/minimize-scaling.csv and bench/minimize-scaling.md\n")
}
