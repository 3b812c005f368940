# Writes the test vectors for the cross-architecture driver: inputs and the
# results of the plain-R reference, in the driver's little-endian layout.
#
#   Rscript tools/cross/make-vectors.R OUT
out <- commandArgs(trailingOnly = TRUE)[1]
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "..", "..", "tests", "testthat", "helper-reference.R"))

set.seed(20261222)
cases <- list()
add <- function(g, S, Y, gamma, n, m) {
  S <- as.double(S); Y <- as.double(Y)
  want <- two_loop_ref(g, S, Y, gamma, n, m)
  # Payloads are compared only where R's NA is the one NaN among the inputs
  # and none is made on the way, so that no two NaNs can meet.
  inputs <- c(g, S, Y)
  payloads <- !any(is.nan(inputs)) && !any(is.infinite(inputs)) && !any(is.nan(want))
  cases[[length(cases) + 1]] <<- list(payloads = payloads, n = n, m = m, g = g,
                                      S = S, Y = Y, gamma = gamma, want = want)
}
for (k in 1:300) {
  n <- sample(c(1:20, 50, 100, 300), 1)
  m <- sample(0:8, 1)
  case <- random_case(n, m, c("plain", "cancel", "edgy")[k %% 3 + 1])
  with(case, add(g, S, Y, gamma, n, m))
}
for (k in 1:40) {
  # NA in g, S or Y with everything else finite.
  n <- sample(5:60, 1); m <- sample(1:5, 1)
  case <- random_case(n, m)
  which <- sample(c("g", "S", "Y"), 1)
  case[[which]][sample(length(case[[which]]), 1)] <- NA
  with(case, add(g, S, Y, gamma, n, m))
}
for (k in 1:20) {
  # A pair with zero curvature.
  n <- sample(2:40, 1); m <- sample(1:4, 1)
  case <- random_case(n, m)
  i <- sample(m, 1)
  case$Y[, i] <- 0
  with(case, add(g, S, Y, gamma, n, m))
}
add(c(1, 2), c(1, 0), c(2, 0), 0.5, 2L, 1L)
add(c(3, -1, 0.25, -0), numeric(0), numeric(0), 4, 4L, 0L)
add(numeric(0), numeric(0), numeric(0), 1, 0L, 0L)
add(numeric(0), numeric(0), numeric(0), 1, 0L, 4L)

con <- file(out, "wb")
writeBin(charToRaw("KOVRINTV"), con)
writeBin(length(cases), con, size = 4, endian = "little")
for (case in cases) {
  writeBin(as.integer(c(case$payloads, case$n, case$m)), con, size = 4, endian = "little")
  with(case, writeBin(c(g, S, Y, gamma, want), con, size = 8, endian = "little"))
}
close(con)
cat(sprintf("%d cases written to %s (%d compared with NaN payloads)\n", length(cases), out,
            sum(vapply(cases, `[[`, NA, "payloads"))))
