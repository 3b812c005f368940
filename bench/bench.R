# Speed of the package's routine against its peers, all in one process and
# interleaved call by call, so that the ratios hold on a noisy machine.
#
#   Rscript bench/bench.R [--quick]
#
# Needs the installed package and the bench package. Prints a table, writes
# it to bench/results.csv and plots it to man/figures/bench.png.
suppressPackageStartupMessages({
  library(kovrin)
  library(bench)
})
args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
quick <- "--quick" %in% args

# The callers in bench/ are built with R's own flags, as the package is; the
# kernel that does not keep the contract gets every flag that makes it fast.
work <- file.path(tempdir(), "kovrin-bench")
dir.create(file.path(work, "bench"), recursive = TRUE, showWarnings = FALSE)
file.copy(file.path(here, "..", "src"), work, recursive = TRUE)
build <- function(src, flags) {
  file.copy(src, file.path(work, "bench"), overwrite = TRUE)
  copy <- file.path(work, "bench", basename(src))
  Sys.setenv(PKG_CXXFLAGS = flags)
  on.exit(Sys.unsetenv("PKG_CXXFLAGS"))
  lib <- sub("\\.cpp$", .Platform$dynlib.ext, copy)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(lib), shQuote(copy)),
                    stdout = FALSE)
  if (status != 0) stop("could not build ", src)
  dyn.load(lib)
}
build(file.path(here, "callers.cpp"), "-std=gnu++17")
build(file.path(here, "fast.cpp"), "-O3 -march=native -ffast-math")

# The two-loop recursion as an R user would write it.
r_two_loop <- function(g, S, Y, gamma) {
  m <- ncol(S)
  rho <- 1 / colSums(Y * S)
  alpha <- numeric(m)
  q <- g
  for (i in rev(seq_len(m))) {
    alpha[i] <- rho[i] * sum(S[, i] * q)
    q <- q - alpha[i] * Y[, i]
  }
  z <- gamma * q
  for (i in seq_len(m)) {
    b <- rho[i] * sum(Y[, i] * z)
    z <- z + S[, i] * (alpha[i] - b)
  }
  z
}

# Symbols resolved once, so that no call pays a lookup by name. Each caller
# runs a batch of k calls with its arguments in local variables, so that the
# timing harness adds next to nothing to a call.
routine <- getNativeSymbolInfo("lbfgsCR_2", PACKAGE = "kovrin")
transcription <- getNativeSymbolInfo("bench_literal")
floor_symbol <- getNativeSymbolInfo("bench_floor")
inexact <- getNativeSymbolInfo("bench_fast")
batch <- function(call) {
  call <- substitute(call)
  f <- function(p, k) NULL
  body(f) <- bquote({
    g <- p$g; S <- p$S; Y <- p$Y; gamma <- p$gamma; n <- p$n; m <- p$m
    for (r in seq_len(k)) out <- .(call)
    out
  })
  f
}
callers <- list(
  routine = batch(.Call(routine, g, S, Y, gamma, n, m)),
  transcription = batch(.Call(transcription, g, S, Y, gamma, n, m)),
  floor = batch(.Call(floor_symbol, g, S, Y, gamma, n, m)),
  hand_R = batch(r_two_loop(g, S, Y, gamma)),
  inexact_C = batch(.Call(inexact, g, S, Y, gamma, n, m))
)

problem <- function(n, m) {
  S <- matrix(rnorm(n * m), n, m)
  Y <- S * runif(n * m, 0.5, 2)
  list(g = rnorm(n), S = S, Y = Y, gamma = 0.7, n = as.integer(n), m = as.integer(m))
}

same_bits <- function(x, y) identical(x, y, num.eq = FALSE, single.NA = FALSE)

# Rounds of one short batch per caller, in a new random order every round,
# until the time budget is spent; the median over rounds of the time per
# call. Batches last about 20 microseconds, long enough for the clock and
# short enough that a collection by R inside one is the exception, so that
# the median is the time of a call and not of R's collector.
time_interleaved <- function(p, budget) {
  one <- as.numeric(bench::mark(callers$routine(p, 1), iterations = 20,
                                check = FALSE)$median)
  k <- max(1, min(10, floor(2e-5 / one)))
  per_call <- setNames(vector("list", length(callers)), names(callers))
  started <- bench::hires_time()
  rounds <- 0
  repeat {
    for (name in sample(names(callers))) {
      t0 <- bench::hires_time()
      callers[[name]](p, k)
      per_call[[name]] <- c(per_call[[name]], (bench::hires_time() - t0) / k)
    }
    rounds <- rounds + 1
    if (rounds >= 7 && bench::hires_time() - started > budget) break
  }
  # The machine's speed drifts (this is a virtual machine on a shared host),
  # so each ratio is the median of the ratios within a round, where all
  # callers ran within a few microseconds of each other.
  times <- vapply(per_call, median, 0)
  ratios <- vapply(per_call, function(t) median(per_call$routine / t), 0)
  list(times = times, ratios = ratios)
}

set.seed(1)
sizes <- expand.grid(n = 10^(2:6), m = c(5, 10, 20))
if (quick) sizes <- sizes[sizes$n <= 1e5, ]
rows <- list()
for (k in seq_len(nrow(sizes))) {
  n <- sizes$n[k]
  m <- sizes$m[k]
  p <- problem(n, m)
  stopifnot(same_bits(callers$routine(p, 1), callers$transcription(p, 1)))
  invisible(gc())
  timing <- time_interleaved(p, budget = if (quick) 0.5 else 6)
  t <- timing$times
  r <- timing$ratios
  mem <- bench::mark(callers$routine(p, 1), iterations = 1, check = FALSE,
                     filter_gc = FALSE)$mem_alloc
  contract <- 8 * (3 * m + 2 * n * (m + 1) + n)
  rows[[k]] <- data.frame(
    n = n, m = m, routine_ms = 1e3 * t[["routine"]],
    vs_floor = r[["floor"]], vs_transcription = r[["transcription"]],
    vs_hand_R = r[["hand_R"]], vs_inexact_C = r[["inexact_C"]],
    mem_bytes = as.numeric(mem), contract_bytes = contract,
    floor_ms = 1e3 * t[["floor"]], transcription_ms = 1e3 * t[["transcription"]],
    hand_R_ms = 1e3 * t[["hand_R"]], inexact_C_ms = 1e3 * t[["inexact_C"]]
  )
  cat(sprintf("n = %7g, m = %2d: routine %9.4f ms, /floor %.3f, /transcription %.3f, /hand R %.3f, /inexact C %.2f, memory %.0f B (contract %.0f B)\n",
              n, m, rows[[k]]$routine_ms, rows[[k]]$vs_floor, rows[[k]]$vs_transcription,
              rows[[k]]$vs_hand_R, rows[[k]]$vs_inexact_C, rows[[k]]$mem_bytes, contract))
}
results <- do.call(rbind, rows)
write.csv(results, file.path(here, "results.csv"), row.names = FALSE)

# Time of each caller relative to the floor, one panel per m.
png(file.path(here, "..", "man", "figures", "bench.png"), width = 1500, height = 520, res = 110)
par(mfrow = c(1, 3), mar = c(4.5, 4.5, 2.5, 1))
cols <- c(routine = "black", transcription = "steelblue", hand_R = "darkorange",
          inexact_C = "forestgreen")
for (mm in unique(results$m)) {
  r <- results[results$m == mm, ]
  relative <- r[paste0(names(cols), "_ms")] / r$floor_ms
  matplot(r$n, relative, log = "xy", type = "b", pch = 19, lty = 1, col = cols,
          ylim = c(0.5, 20), xlab = "n", ylab = "median time / floor",
          main = sprintf("m = %d", mm))
  abline(h = c(1, 1.15), lty = c(1, 3), col = "grey55")
  legend("topright", legend = names(cols), col = cols, lty = 1, pch = 19, bty = "n")
}
invisible(dev.off())
