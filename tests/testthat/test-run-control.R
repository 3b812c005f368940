# A run the user controls: callback, limits, interrupt, and the memory kept
# and reused.

same_bits <- function(a, b) identical(a, b, num.eq = FALSE, single.NA = FALSE)

# Each case: a problem, its settings and the split, where the full run
# takes more iterations than the split.
continuation_cases <- function() {
  p <- mgh_problems()
  wood <- p[[3]]
  boundary <- p[[11]]
  rosen <- p[[7]]
  list(
    list(name = "with a gradient", x0 = wood$x0, fn = wood$fn, gr = wood$gr, args = list(),
         split = 40),
    list(name = "by differences", x0 = boundary$x0, fn = boundary$fn, gr = NULL,
         args = list(), split = 30),
    list(name = "within bounds", x0 = rosen$x0, fn = rosen$fn, gr = rosen$gr,
         args = list(lower = -2, upper = rep(c(0.8, 1.5), 50)), split = 15),
    list(name = "scaled, by differences, within bounds", x0 = wood$x0, fn = wood$fn, gr = NULL,
         args = list(lower = -5, upper = 5,
                     control = list(parscale = c(3, 0.5, 2, 1), fnscale = 7)),
         split = 40),
    # split before the model takes a diagonal, which the continuation must
    # take at the same iteration
    # the secant tests' pairs, cleared of the differences' rounding, carry
    # over (a draw of the fuzzer: the continuation stopped an iteration
    # early without them)
    list(name = "rates by differences, within bounds",
         x0 = c(0.00068602469353236579, 1995175.0101271626),
         fn = function(rate) sum(50 * rate - c(0.00040099449358560983, 4085781.6447456032) *
                                   log(rate)),
         gr = NULL, args = list(lower = c(8.0198898717121972e-10, 8.1715632894912069)),
         split = 16),
    # y'y below the normal numbers, where gamma came out Inf and the
    # memory could not be given back
    list(name = "fn near the smallest doubles", x0 = c(3, -2, 5),
         fn = function(x) 2^-700 * sum(c(1, 3, 10) * (x - 1)^2),
         gr = function(x) 2^-699 * c(1, 3, 10) * (x - 1), args = list(), split = 4),
    c(badly_scaled_quadratic(), list(name = "badly scaled", split = 45)),
    c(badly_scaled_quadratic(6000), list(name = "badly scaled, large", split = 45))
  )
}

run_with <- function(case, ..., par = case$x0) {
  args <- case$args
  args$control <- utils::modifyList(if (is.null(args$control)) list() else args$control,
                                    list(...))
  do.call(lbfgs_minimize, c(list(par, case$fn, case$gr), args))
}

test_that("a run continued from its par and memory goes on bit for bit", {
  for (case in continuation_cases()) {
    full <- run_with(case)
    expect_gt(full$iterations, case$split)
    first <- run_with(case, maxit = case$split)
    expect_identical(first$convergence, 1L)
    rest <- run_with(case, par = first$par, memory = first$memory)
    expect_identical(first$iterations + rest$iterations, full$iterations, label = case$name)
    expect_true(same_bits(rest$par, full$par), label = case$name)
    expect_true(same_bits(rest$value, full$value), label = case$name)
    expect_true(same_bits(rest$trace$value[-1], full$trace$value[-seq_len(case$split + 1)]),
                label = case$name)
    expect_identical(rest$message, full$message)
    expect_true(same_bits(rest$memory$S, full$memory$S), label = case$name)
    # From the same par without the memory, the run is another one.
    cold <- run_with(case, par = first$par)
    expect_false(same_bits(cold$trace$value, rest$trace$value), label = case$name)
  }
})

test_that("a fn hundreds of orders below 1 keeps its quasi-Newton model", {
  # Where y'y underflows (here to 0), gamma is taken on y / max|y|: as an
  # Inf it left every product to steepest descent (114 iterations instead
  # of 9) and a memory that no run would take back.
  for (scale in c(1, 2^-700)) {
    fn <- function(x) scale * sum(c(1, 3, 10) * (x - 1)^2)
    gr <- function(x) scale * 2 * c(1, 3, 10) * (x - 1)
    for (g in list(gr, NULL)) for (lower in c(-Inf, -10)) {
      fit <- lbfgs_minimize(c(3, -2, 5), fn, g, lower = lower)
      label <- sprintf("scale %g, gr %s, lower %g", scale, !is.null(g), lower)
      expect_identical(fit$convergence, 0L, label = label)
      expect_lte(fit$iterations, 10, label = label)
      expect_true(is.finite(fit$memory$gamma) && fit$memory$gamma > 0, label = label)
      expect_true(all(is.finite(lbfgs_inverse_hessian(fit$memory, c(1, 1, 1)))), label = label)
    }
  }
})

test_that("the Hessian leaves the memory as the run left it", {
  # Its gradients by differences have steps of their own, which are not the
  # run's: a continuation of a run that asked for the Hessian goes on as
  # one of a run that did not.
  for (case in continuation_cases()[c(2, 4, 5)]) {
    first <- run_with(case, maxit = case$split)
    case$args$hessian <- TRUE
    with_hessian <- run_with(case, maxit = case$split)
    expect_false(is.null(with_hessian$hessian))
    expect_true(same_bits(unclass(with_hessian$memory), unclass(first$memory)),
                label = case$name)
  }
})

test_that("the memory holds the newest pairs on the working scale", {
  # A quadratic in badly scaled units: on the user's scale the model must
  # meet the secant equation of the newest pair, H y = s.
  A <- matrix(c(4, 1, 0, 1, 3, 1, 0, 1, 2), 3)
  fn <- function(p) 0.5 * sum(p * (A %*% p)) - sum(p)
  gr <- function(p) drop(A %*% p) - 1
  scales <- list(parscale = c(10, 0.1, 1), fnscale = 5)
  fit <- lbfgs_minimize(c(1, -2, 3), fn, gr, control = c(scales, list(m = 4, gtol = 1e-12)))
  mem <- fit$memory
  expect_s3_class(mem, "kovrin_memory")
  k <- ncol(mem$S)
  expect_true(k >= 1 && k <= 4)
  expect_identical(dim(mem$Y), dim(mem$S))
  expect_equal(mem$gamma, sum(mem$S[, k] * mem$Y[, k]) / sum(mem$Y[, k]^2))
  s_user <- mem$S[, k] * scales$parscale
  y_user <- mem$Y[, k] * scales$fnscale / scales$parscale
  expect_equal(lbfgs_inverse_hessian(mem, y_user), s_user, tolerance = 1e-10)
  # A matrix of right-hand sides, column by column.
  V <- cbind(y_user, 2 * y_user)
  expect_equal(lbfgs_inverse_hessian(mem, V)[, 2], 2 * s_user, tolerance = 1e-10)
  expect_error(lbfgs_inverse_hessian(mem, 1:2), "length 3")
  expect_error(lbfgs_inverse_hessian(list(), 1:3), "'memory' must be the 'memory'")
  expect_output(print(mem), sprintf("%d pairs? on 3 parameters", k))
})

test_that("on a long problem the pairs, shifted in place, are the newest steps", {
  # 60,000 parameters and m = 5: matrices of 2.4 MB, which move their
  # columns in place rather than into a copy. Each stored pair must be the
  # step between two iterates the callback saw, and the change of the
  # gradient over it, oldest first.
  n <- 6e4
  w <- rep_len(c(1, 3, 10, 30, 100), n)
  fn <- function(x) 0.5 * sum(w * x^2) - sum(x) + 0.1 * sum(abs(x)^3)
  gr <- function(x) w * x - 1 + 0.3 * x * abs(x)
  cases <- list(free = list(), box = list(lower = 0.015, upper = 1),
                l1 = list(control = list(l1 = rep_len(c(0, 2), n))))
  for (name in names(cases)) {
    pars <- grads <- list()
    keep <- function(info) {
      pars[[length(pars) + 1L]] <<- info$par
      grads[[length(grads) + 1L]] <<- info$gradient
      FALSE
    }
    args <- cases[[name]]
    args$control <- c(args$control, list(maxit = 12, callback = keep))
    fit <- do.call(lbfgs_minimize, c(list(rep(0.5, n), fn, gr), args))
    expect_identical(fit$iterations, 12L, label = name)
    expect_identical(ncol(fit$memory$S), 5L, label = name)
    steps <- vapply(8:12, function(i) pars[[i]] - pars[[i - 1L]], numeric(n))
    changes <- vapply(8:12, function(i) grads[[i]] - grads[[i - 1L]], numeric(n))
    expect_true(same_bits(unname(fit$memory$S), steps), label = name)
    if (name == "free") expect_true(same_bits(unname(fit$memory$Y), changes))
  }
})

test_that("a memory from another problem is checked before it is used", {
  r <- mgh_problems()[[3]]
  fit <- lbfgs_minimize(r$x0, r$fn, r$gr, control = list(m = 8, maxit = 30))
  expect_identical(ncol(fit$memory$S), 8L)
  # Fewer pairs wanted than stored: the newest are kept.
  fewer <- lbfgs_minimize(r$x0 + 0.1, r$fn, r$gr, control = list(m = 3, memory = fit$memory))
  expect_identical(fewer$convergence, 0L)
  expect_equal(fewer$par, rep(1, 4), tolerance = 1e-3)
  # A related problem from the same point is not the run resumed: its
  # decrease achieved counts from its own start.
  shifted <- function(x) r$fn(x) + 1
  next_fit <- lbfgs_minimize(fit$par, shifted, r$gr, control = list(memory = fit$memory))
  expect_identical(next_fit$memory$start_value, shifted(fit$par))
  resumed <- lbfgs_minimize(fit$par, r$fn, r$gr, control = list(memory = fit$memory))
  expect_identical(resumed$memory$start_value, r$fn(r$x0))
  refusals <- list(
    list(list(memory = 1), "'control\\$memory' must be the 'memory' of a result"),
    list(list(memory = list(S = matrix(0, 3, 1), Y = matrix(0, 3, 1), gamma = 1)),
         "finite numeric matrices of 4 rows"),
    list(list(memory = within(unclass(fit$memory), S[1, 1] <- NA)), "finite numeric matrices"),
    list(list(memory = within(unclass(fit$memory), gamma <- -1)), "one finite positive number"),
    list(list(memory = fit$memory, parscale = 2), "another 'parscale' or 'fnscale'"),
    list(list(memory = fit$memory, fnscale = -1), "another 'parscale' or 'fnscale'")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(r$x0, r$fn, r$gr, control = case[[1]]), case[[2]])
  }
})

test_that("a memory holding its scales and sizes as one number resumes any run", {
  # Without bounds and with a gradient, parscale and the typical sizes are
  # held as one 1 where they are all 1. A run by differences or within
  # bounds that resumes the memory takes them coordinate by coordinate, a
  # memory holding them as vectors of ones (as one saved earlier does) is
  # the same memory, and typical sizes that are not sizes are the run's own.
  r <- mgh_problems()[[3]]
  first <- lbfgs_minimize(r$x0, r$fn, r$gr, control = list(maxit = 20))
  expect_identical(first$memory$parscale, 1)
  expect_identical(first$memory$typical, 1)
  for (args in list(list(gr = NULL), list(gr = r$gr, lower = -10, upper = 10),
                    list(gr = NULL, lower = -10))) {
    rest <- do.call(lbfgs_minimize, c(list(first$par, r$fn), args,
                                      list(control = list(memory = first$memory))))
    expect_identical(rest$convergence, 0L)
    expect_equal(rest$par, rep(1, 4), tolerance = 1e-4)
    expect_identical(rest$memory$start_value, r$fn(r$x0))
    expect_identical(rest$memory$typical, rep(1, 4))
  }
  as_vectors <- first$memory
  as_vectors$parscale <- as_vectors$typical <- rep(1, 4)
  resumed <- lbfgs_minimize(first$par, r$fn, r$gr, control = list(memory = first$memory))
  again <- lbfgs_minimize(first$par, r$fn, r$gr, control = list(memory = as_vectors))
  expect_true(same_bits(again$trace, resumed$trace))
  expect_true(same_bits(again$par, resumed$par))
  junk <- without <- first$memory
  junk$typical <- "a"
  without$typical <- NULL
  from_junk <- lbfgs_minimize(first$par, r$fn, control = list(memory = junk))
  from_without <- lbfgs_minimize(first$par, r$fn, control = list(memory = without))
  expect_identical(from_junk$convergence, 0L)
  expect_true(same_bits(from_junk$trace, from_without$trace))
})

test_that("the evaluation and time limits end a run at its last iterate", {
  r <- mgh_problems()[[3]]
  for (gr in list(r$gr, NULL)) for (bounds in list(list(), list(lower = -3, upper = 3))) {
    calls <- 0
    fn <- function(x) {
      calls <<- calls + 1
      r$fn(x)
    }
    limit <- if (is.null(gr)) 57L else 15L
    fit <- do.call(lbfgs_minimize, c(list(r$x0, fn, gr, control = list(maxfeval = limit)), bounds))
    expect_identical(fit$convergence, 4L)
    expect_identical(fit$message, "the evaluation limit 'maxfeval' was reached")
    expect_identical(calls, as.double(limit))
    expect_identical(fit$counts[["function"]], limit)
    # The result is the last iterate, with its own value and gradient.
    expect_identical(fit$value, fit$trace$value[nrow(fit$trace)])
    expect_identical(fit$value, r$fn(fit$par))
    expect_identical(fit$iterations, fit$trace$iteration[nrow(fit$trace)])
  }
  slow <- function(x) {
    Sys.sleep(0.01)
    r$fn(x)
  }
  fit <- lbfgs_minimize(r$x0, slow, r$gr, control = list(maxtime = 0.1))
  expect_identical(fit$convergence, 5L)
  expect_identical(fit$message, "the time limit 'maxtime' was reached")
  expect_lt(fit$counts[["function"]], 40L)
  # A limit that is not reached changes nothing.
  expect_identical(lbfgs_minimize(r$x0, r$fn, r$gr, control = list(maxfeval = 1e6, maxtime = 1e6)),
                   lbfgs_minimize(r$x0, r$fn, r$gr))
  refusals <- list(
    list(list(maxfeval = 0), "'control\\$maxfeval' must be a whole number of at least 1"),
    list(list(maxfeval = 2.5), "'control\\$maxfeval' must be a whole number"),
    list(list(maxtime = -1), "'control\\$maxtime' must be a single non-negative number"),
    list(list(maxtime = NA_real_), "'control\\$maxtime' must be a single non-negative number")
  )
  for (case in refusals) {
    expect_error(lbfgs_minimize(r$x0, r$fn, control = case[[1]]), case[[2]])
  }
})

test_that("a run that starts at a minimum in a corner of its box makes only the start's calls", {
  # By differences, every variable held at its upper bound at the start:
  # the start's value and gradient (a second-order quotient, two calls a
  # coordinate) are all it takes, whatever the limit; no check before the
  # stop may spend calls that the limit, not yet in force, cannot hold back
  # (one did: 22 calls).
  calls <- 0
  fn <- function(x) {
    calls <<- calls + 1
    sum(c(2, 5, 3) * (x - c(3, 4, 5))^2)
  }
  for (limit in c(8, 20)) {
    calls <- 0
    fit <- lbfgs_minimize(c(1, 2, 3), fn, upper = c(1, 2, 3), control = list(maxfeval = limit))
    expect_identical(fit$convergence, 0L)
    expect_identical(fit$par, c(1, 2, 3))
    expect_identical(calls, as.double(fit$trace$fn_evals[1]))
    expect_lte(calls, 8)
  }
})

test_that("the callback sees each iterate on the user's scale and can stop the run", {
  r <- mgh_problems()[[3]]
  for (bounds in list(list(), list(lower = -3, upper = 3))) {
    seen <- list()
    watch <- function(info) {
      seen[[length(seen) + 1L]] <<- info
      info$iteration == 12
    }
    ctrl <- list(callback = watch, parscale = c(1, 2, 3, 4), fnscale = 0.5)
    fit <- do.call(lbfgs_minimize, c(list(c(a = -3, b = -1, c = -3, d = -1), r$fn, r$gr,
                                          control = ctrl), bounds))
    expect_identical(fit$convergence, 6L)
    expect_identical(fit$message, "the callback asked to stop")
    expect_identical(fit$iterations, 12L)
    expect_length(seen, 12L)
    last <- seen[[12]]
    expect_named(last, c("iteration", "par", "value", "gradient", "step", "evaluations"))
    expect_identical(last$par, fit$par)
    expect_identical(last$value, fit$value)
    expect_identical(last$gradient, fit$gradient)
    expect_identical(last$evaluations, fit$counts)
    expect_identical(vapply(seen, `[[`, 0, "value"), fit$trace$value[-1])
    expect_identical(vapply(seen, `[[`, 0, "step"), fit$trace$step[-1])
  }
  # Anything but TRUE goes on; an error names the callback.
  full <- lbfgs_minimize(r$x0, r$fn, r$gr)
  quiet <- lbfgs_minimize(r$x0, r$fn, r$gr, control = list(callback = function(info) NA))
  expect_identical(quiet$par, full$par)
  err <- tryCatch(lbfgs_minimize(r$x0, r$fn, r$gr,
                                 control = list(callback = function(info) stop("no more"))),
                  error = identity)
  expect_identical(conditionMessage(err), "no more")
  expect_identical(conditionCall(err), quote(callback(info)))
  expect_error(lbfgs_minimize(r$x0, r$fn, control = list(callback = TRUE)),
               "'control\\$callback' must be a function or NULL, not a logical vector")
})

# An R process that runs `code` with the package under test, interactive or
# not, with standard input as its script; its output and status.
child_r <- function(code, interactive) {
  lib <- dirname(find.package("kovrin"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)), "library(kovrin)", code),
             script)
  flags <- c("--no-save", "--no-restore", "--quiet", if (interactive) "--interactive")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), flags, stdin = script,
                                  stdout = TRUE, stderr = TRUE))
  list(output = out, status = attr(out, "status"))
}

test_that("an interrupt returns the result so far in interactive use, and only there", {
  skip_on_os("windows")
  skip_on_cran()
  # fn sends the process the interrupt that Ctrl-C would at its 300th call,
  # and R takes it while fn sleeps, as it would during a slow fn. (Left
  # pending, R takes it at its next check, which can fall between the
  # count of the next call and that call's first line.)
  run <- c(
    "ros <- function(x) { i <- seq(1, length(x), by = 2)",
    "  sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2) }",
    "fn <- function(x) { calls <<- calls + 1",
    "  if (calls == 300) { tools::pskill(Sys.getpid(), tools::SIGINT); Sys.sleep(0.05) }",
    "  ros(x) }",
    "run_fit <- function() { calls <<- 0",
    "  withCallingHandlers(lbfgs_minimize(rep(c(-1.2, 1), 10), fn, hessian = TRUE),",
    "    warning = function(w) { cat('WARNING:', conditionMessage(w), '\\n')",
    "      invokeRestart('muffleWarning') }) }",
    "fit <- run_fit()",
    "last <- nrow(fit$trace)",
    "cat('RESULT', fit$convergence, fit$message, fit$counts[['function']] == calls,",
    "    fit$value == fit$trace$value[last], fit$value == min(fit$trace$value),",
    "    fit$value == ros(fit$par), is.null(fit$hessian), fit$iterations > 0, '\\n')",
    # Within one top-level call, a second interrupt is left to R.
    "{ first <- run_fit(); second <- run_fit(); cat('SECOND KEPT\\n') }",
    "cat('AFTER', first$convergence, exists('second'), '\\n')",
    "third <- run_fit()",
    "cat('THIRD', third$convergence, '\\n')"
  )
  kept <- child_r(run, interactive = TRUE)
  out <- paste(kept$output, collapse = "\n")
  expect_true(any(grepl("^WARNING: interrupted after [0-9]+ iterations: the result so far",
                        kept$output)), label = out)
  expect_true(any(kept$output == "RESULT 7 interrupted TRUE TRUE TRUE TRUE TRUE TRUE "),
              label = out)
  expect_false(any(kept$output == "SECOND KEPT"), label = out)
  expect_true(any(kept$output == "AFTER 7 FALSE "), label = out)
  expect_true(any(kept$output == "THIRD 7 "), label = out)
  # Outside interactive use an interrupt ends the script as always.
  plain <- child_r(run, interactive = FALSE)
  expect_false(any(grepl("RESULT", plain$output)))
  expect_false(identical(plain$status, 0L))
})
