# Each case: the six arguments, and optionally the exact expected result.
# The reference sees the arguments as the routine does after conversion.
routine_cases <- list(
  "worked example" = list(
    args = list(c(1, 2), c(1, 0), c(2, 0), 0.5, 2L, 1L),
    expected = c(0.5, 1)),
  "no pairs gives gamma * g" = list(
    args = list(c(3, -1, 0.25, -0), numeric(0), NULL, 4, 4L, 0L),
    expected = c(12, -4, 1, -0)),
  "empty problem" = list(
    args = list(numeric(0), NULL, numeric(0), numeric(0), 0L, 3L),
    expected = numeric(0)),
  "inputs longer than needed" = list(
    args = list(c(1, 2, 99, NaN), c(1, 0, 7, Inf), c(2, 0, NA, 5),
                c(0.5, NaN), 2L, 1L),
    expected = c(0.5, 1)),
  "converted integer, logical and character inputs" = list(
    args = list(1:20, rep(c(TRUE, FALSE, TRUE), 20), as.character(1:60 / 8),
                2L, 20, "3")),
  "fractional n and m truncate" = list(
    args = list(seq(-1, 1, length.out = 30), sin(1:90), cos(1:90), 0.75,
                20.9, 3.5)),
  "long problem" = list(
    args = list(sin(1:300), cos(1:2100), cos(1:2100) + 2, 1 / 3, 300L, 7L))
)

test_that("the routine matches the reference bit for bit", {
  for (name in names(routine_cases)) {
    case <- routine_cases[[name]]
    a <- lapply(case$args, deep_copy)
    r <- do.call(lbfgs_call, case$args)
    n <- as.integer(a[[5]])
    ref <- two_loop_ref(as.double(a[[1]]), as.double(a[[2]]),
                        as.double(a[[3]]), as.double(a[[4]]),
                        n, as.integer(a[[6]]))
    expect_true(same_bits(r, ref), label = name)
    if (!is.null(case$expected))
      expect_true(same_bits(r, case$expected), label = name)
    expect_true(is.double(r) && length(r) == n && is.null(attributes(r)),
                label = name)
    # Nothing is written into the inputs, converted or used as they are.
    expect_true(same_bits(case$args, a), label = name)
  }
})

test_that("an empty problem touches no memory, however many pairs it names", {
  # The coefficient vectors (3 x 800 MB here) are allocated as the routine
  # must, but nothing could reach the empty result, so none is filled.
  skip_if_not(file.exists("/proc/self/status"))
  resident <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  invisible(gc())
  before <- resident()
  r <- lbfgs_call(NULL, NULL, NULL, NULL, 0L, 1e8L)
  grown <- resident() - before
  expect_true(same_bits(r, numeric(0)))
  expect_lt(grown, 1e8)
})

test_that("a pair with zero curvature still returns, all NaN or infinite", {
  S <- cbind(c(1, 0, 2, rep(0.5, 17)), c(0, 1, 0, rep(1, 17)))
  Y <- cbind(c(0.5, 1, 0, rep(-1, 17)), c(0, 3, 1, rep(2, 17)))
  S[, 2] <- c(1, -1, rep(0, 18))
  Y[, 2] <- c(1, 1, rep(0, 18))
  g <- seq_len(20) / 7
  r <- lbfgs_call(g, S, Y, 2, 20L, 2L)
  expect_true(all(!is.finite(r)))
  expect_true(same_bits_any_nan(r, two_loop_ref(g, S, Y, 2, 20L, 2L)))
  # +0.0 + -0.0 is +0.0: an all-negative-zero curvature is still +infinity.
  r <- lbfgs_call(c(1, 2), c(-0, 1), c(1, 0), 1, 2L, 1L)
  expect_true(all(is.nan(r)))
})

test_that("an NA keeps its payload through the recursion", {
  set.seed(5)
  case <- random_case(25, 3)
  g <- case$g
  g[4] <- NA
  r <- lbfgs_call(g, case$S, case$Y, case$gamma, 25L, 3L)
  expect_true(all(is.na(r) & !is.nan(r)))
  expect_true(same_bits(r, two_loop_ref(g, case$S, case$Y, case$gamma, 25, 3)))
  # With no pairs, only the element it sits in is touched.
  r <- lbfgs_call(g, NULL, NULL, 2, 25L, 0L)
  expect_true(same_bits(r, 2 * g))
  expect_true(is.na(r[4]) && !is.nan(r[4]))
})

test_that("random problems match the reference bit for bit", {
  set.seed(20261221)
  profiles <- c("plain", "cancel", "edgy")
  for (k in 1:300) {
    n <- sample(c(0:5, 17:60), 1)
    m <- sample(0:6, 1)
    profile <- profiles[k %% 3 + 1]
    case <- random_case(n, m, profile)
    r <- with(case, lbfgs_call(g, S, Y, gamma, n, m))
    ref <- with(case, two_loop_ref(g, S, Y, gamma, n, m))
    same <- if (profile == "edgy") same_bits_any_nan else same_bits
    expect_true(same(r, ref),
                label = sprintf("case %d (%s, n = %d, m = %d)", k, profile, n, m))
  }
})

test_that("bad sizes and short or unconvertible inputs are refused", {
  g4 <- c(1, 2, 3, 4)
  refusals <- list(
    list(list(1:3, g4, g4, 1, 4L, 1L), "'g' must have at least n = 4 elements, not 3"),
    list(list(g4, 1:7, g4 + 0, 1, 4L, 2L), "'S' must have at least n\\*m = 8 elements, not 7"),
    list(list(g4, c(g4, g4), 1:7, 1, 4L, 2L), "'Y' must have at least n\\*m = 8 elements, not 7"),
    list(list(g4, g4, g4, numeric(0), 4L, 1L), "'gamma' must have at least 1 element, not 0"),
    list(list(g4, g4, g4, 1, 65536L, 32767L), "n\\*\\(m\\+1\\) = 2147483648 exceeds"),
    list(list(g4, g4, g4, 1, 46341L, 46340L), "n\\*\\(m\\+1\\) = 2147488281 exceeds"),
    list(list(g4, g4, g4, 1, 1L, .Machine$integer.max), "n\\*\\(m\\+1\\) = 2147483648 exceeds"),
    list(list(g4, g4, g4, 1, .Machine$integer.max, 1L), "exceeds the largest supported length"),
    # Just within the limit: refused for the short input, not the size.
    list(list(g4, g4, g4, 1, 65536L, 32766L), "'g' must have at least n = 65536"),
    list(list(g4, g4, g4, 1, .Machine$integer.max, 0L), "'g' must have at least n = 2147483647"),
    # Negative and NA sizes reach the allocator, whatever else is wrong.
    list(list(g4, g4, g4, 1, -1L, 1L), "negative length"),
    list(list(g4, g4, g4, 1, 2L, -3L), "negative length"),
    list(list(g4, g4, g4, 1, NA, 1L), "negative length"),
    list(list(g4, g4, g4, 1, 2L, NA), "negative length"),
    list(list(g4, NULL, NULL, NULL, 9L, NA), "negative length"),
    list(list(g4, g4, g4, 1, "many", 1L), "negative length"),
    list(list(g4, g4, g4, 1, NULL, 1L), "negative length"),
    list(list(new.env(), g4, g4, 1, 4L, 1L), "coerce"),
    list(list(g4, function(x) x, g4, 1, 4L, 1L), "coerce"),
    list(list(g4, g4, list(1:2, 3), 1, 4L, 1L), "coerce"),
    # The host turns a symbol into NULL, with a warning, and REAL() refuses it.
    list(list(g4, g4, g4, quote(x), 4L, 1L), "coerce|REAL\\(\\)")
  )
  for (bad in refusals) {
    expect_error(suppressWarnings(do.call(lbfgs_call, bad[[1]], quote = TRUE)), bad[[2]],
                 label = bad[[2]])
  }
})
