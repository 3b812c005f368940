# Random calls of the routine with arguments of every R type and with sizes
# short of, equal to and beyond what the call needs. Every call must either
# raise an R error where the reference raises one, or return exactly what the
# reference returns; no input may change; the session must survive them all.
#
#   Rscript tools/fuzz.R [calls] [seconds] [seed]
#
# KOVRIN_TEST_LIB names the library to load the package from.
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
seconds <- if (length(args) >= 2) as.numeric(args[2]) else 300
seed <- if (length(args) >= 3) as.integer(args[3]) else 20261221L

lib <- Sys.getenv("KOVRIN_TEST_LIB")
suppressPackageStartupMessages(
  library(kovrin, lib.loc = if (nzchar(lib)) c(lib, .libPaths()))
)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(here, "..", "tests", "testthat", "helper-reference.R"))

# What the routine's conversions make of an argument: Rf_coerceVector to
# double for the data, Rf_asInteger (the first element) for the sizes.
as_data <- function(x) {
  if (is.symbol(x)) stop("a symbol converts to NULL")
  as.double(x)
}
as_size <- function(x) {
  if (!is.atomic(x) || length(x) == 0) return(NA_integer_)
  as.integer(x[[1]])
}

expected_outcome <- function(a) {
  tryCatch(suppressWarnings({
    g <- as_data(a$g); S <- as_data(a$S); Y <- as_data(a$Y)
    gamma <- as_data(a$gamma)
    n <- as_size(a$n); m <- as_size(a$m)
    if (is.na(n) || is.na(m) || n < 0 || m < 0) stop("negative size")
    if (n > 0) {
      if (m >= .Machine$integer.max %/% n) stop("too large")
      if (length(g) < n || length(S) < n * m || length(Y) < n * m ||
          length(gamma) < 1) stop("too short")
    }
    two_loop_ref(g, S, Y, gamma, n, m)
  }), error = function(e) structure(conditionMessage(e), class = "refused"))
}

random_size <- function(need) {
  switch(sample(9, 1),
    need, need, need, need,
    0L,
    -sample(3, 1),
    NA,
    sample(c(.Machine$integer.max, 2^31, 1e12, 46341), 1),
    sample(list(need + 0.7, as.character(need), TRUE, NULL, list(need),
                need + 0i, c(need, 99L), "x", factor(need)), 1)[[1]])
}

# A value of a random type and a length near len.
random_arg <- function(len) {
  len <- max(0L, len + sample(c(-2L, -1L, 0L, 0L, 0L, 0L, 1L, 5L), 1))
  switch(sample(14, 1),
    NULL,
    rnorm(len) > 0,
    sample(c(-3:3, NA), len, replace = TRUE),
    edgy_values(len), edgy_values(len), edgy_values(len),
    complex(real = rnorm(len), imaginary = sample(c(0, 1), len, TRUE)),
    as.character(round(rnorm(len), 2)),
    as.list(rnorm(len)),
    new.env(),
    function(x) x,
    matrix(rnorm(len), ncol = 1),
    seq_len(len),
    quote(x))
}

set.seed(seed)
started <- Sys.time()
done <- refused <- returned <- failures <- 0
problems <- character()
while (done < calls && difftime(Sys.time(), started, units = "secs") < seconds) {
  n <- sample(c(0:3, 17:40), 1)
  m <- sample(0:4, 1)
  a <- list(g = random_arg(n), S = random_arg(n * m), Y = random_arg(n * m),
            gamma = random_arg(1), n = random_size(n), m = random_size(m))
  if (runif(1) < 0.5) {
    # Mostly well-formed double inputs, so that many calls compute.
    a[c("g", "S", "Y", "gamma")] <- list(edgy_values(n), edgy_values(n * m),
                                         edgy_values(n * m), 2^runif(1, -3, 3))
  }
  # Unless n > 0 (when the size check refuses it first), a huge m makes the
  # routine allocate its three m-vectors before anything else: a valid call
  # for n = 0, and R's own error for a negative n only after them. Keep those
  # within what any machine running this, sanitizers included, can give.
  if (!isTRUE(suppressWarnings(as_size(a$n)) > 0) &&
      isTRUE(suppressWarnings(as_size(a$m)) > 1e6)) a$m <- 1e6L
  # Environments, closures and symbols are compared as the same objects.
  before <- lapply(a, function(x) if (is.atomic(x) || is.list(x)) deep_copy(x) else x)
  want <- expected_outcome(a)
  got <- tryCatch(suppressWarnings(
    .Call("lbfgsCR_2", a$g, a$S, a$Y, a$gamma, a$n, a$m, PACKAGE = "kovrin")),
    error = function(e) structure(conditionMessage(e), class = "refused"))
  ok <- if (inherits(want, "refused")) {
    inherits(got, "refused")
  } else {
    !inherits(got, "refused") && same_bits_any_nan(got, want)
  }
  if (!identical(a, before)) ok <- FALSE
  if (!ok) {
    failures <- failures + 1
    if (length(problems) < 10) {
      problems <- c(problems, paste(
        if (inherits(want, "refused")) paste("expected an error:", want) else "expected a result;",
        if (inherits(got, "refused")) paste("got an error:", got) else "got a result;",
        "inputs:", paste(deparse(before, nlines = 3), collapse = " ")))
    }
  }
  done <- done + 1
  if (inherits(got, "refused")) refused <- refused + 1 else returned <- returned + 1
}
cat(sprintf("fuzz: %d calls (%d refused with an error, %d returned), %d disagreements, %.0f s, seed %d\n",
            done, refused, returned, failures,
            as.numeric(difftime(Sys.time(), started, units = "secs")), seed))
if (failures > 0) {
  cat("first disagreements:\n", paste(problems, collapse = "\n"), "\n")
  quit(status = 1)
}
if (done < calls) {
  cat(sprintf("fuzz: the time bound of %g s ended the run before %g calls\n", seconds, calls))
  quit(status = 1)
}
