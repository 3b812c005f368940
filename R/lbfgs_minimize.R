#' Minimize a function by limited-memory BFGS
#'
#' A small, observable L-BFGS minimizer for smooth unconstrained problems. The
#' search direction is `-lbfgs_product(g, S, Y, gamma)` over the last `m`
#' accepted correction pairs, with `gamma` = \eqn{s^T y / y^T y} of the newest
#' pair, and the step comes from a line search that meets the strong Wolfe
#' conditions.
#'
#' Where no pair is stored yet (at the start, or after a reset) the direction
#' is steepest descent, tried first with a step of unit length. A pair enters
#' the memory only when its curvature \eqn{s^T y} exceeds
#' \eqn{\epsilon\, y^T y} (\eqn{\epsilon} the machine epsilon); other pairs are
#' skipped and counted. A direction that is not a descent direction resets the
#' memory, and so does a failed line search, which is retried once along
#' steepest descent before the run stops. `fn` and `gr` are evaluated together
#' at every trial point of the line search; a trial point where either is not
#' finite shortens the step.
#'
#' @param par Numeric starting point.
#' @param fn Function to minimize: called as `fn(x, ...)`, returns one number.
#' @param gr Its gradient: called as `gr(x, ...)`, returns a numeric vector of
#'   the length of `par`.
#' @param ... Further arguments passed to `fn` and `gr`.
#' @param m Number of correction pairs kept, a positive whole number.
#' @param control A list of settings:
#'   * `maxit`: the iteration limit (default 1000);
#'   * `gtol`: stop when the largest absolute gradient component is at most
#'     this (default 1e-5);
#'   * `ftol`: stop when an iteration reduces `fn` by at most
#'     `ftol * max(abs(f_old), abs(f_new), 1)` (default 1e7 times the
#'     machine epsilon, as `optim()`'s `factr` for `"L-BFGS-B"`);
#'   * `trace`: 0 for silence, 1 for a line an iteration;
#'   * `c1`, `c2`: the sufficient-decrease and curvature constants of the
#'     strong Wolfe conditions (defaults 1e-4 and 0.9);
#'   * `max_ls`: the evaluations of `fn` one line search may spend (default 20).
#' @return An object of class `kovrin_lbfgs`: a list with `par`, `value`,
#'   `gradient`, `counts` (evaluations of `fn` and `gr`), `iterations`,
#'   `convergence` (0: a stopping test on the gradient or on the relative
#'   reduction of `fn` was met; 1: the iteration limit was reached; 2: the
#'   line search failed; 3: the gradient at `par` is not finite), `message`,
#'   `skipped` (pairs left out for their curvature), `resets` (times the
#'   memory was cleared), and `trace`, a data frame with a row an iteration
#'   (row 1 is the start): `iteration`, `value`, `grad_norm` (largest absolute
#'   component), `step`, `fn_evals` and `gr_evals` so far.
#' @seealso [lbfgs_product()] for the product alone; [stats::optim()].
#' @references Nocedal, J. and Wright, S. J. (2006). *Numerical
#'   Optimization*, 2nd ed., Algorithms 3.5, 3.6 and 7.5. Springer.
#' @export
#' @examples
#' rosenbrock <- function(x) {
#'   i <- seq(1, length(x), by = 2)
#'   sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2)
#' }
#' rosenbrock_gr <- function(x) {
#'   i <- seq(1, length(x), by = 2)
#'   g <- numeric(length(x))
#'   g[i] <- -400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i])
#'   g[i + 1] <- 200 * (x[i + 1] - x[i]^2)
#'   g
#' }
#' fit <- lbfgs_minimize(rep(c(-1.2, 1), 50), rosenbrock, rosenbrock_gr)
#' fit
#' plot(fit)
lbfgs_minimize <- function(par, fn, gr, ..., m = 5, control = list()) {
  if (!is.numeric(par) || is.object(par) || length(par) == 0) {
    stop(sprintf("'par' must be a non-empty numeric vector, not %s", describe(par)),
         call. = FALSE)
  }
  if (!is.function(fn)) stop("'fn' must be a function", call. = FALSE)
  if (!is.function(gr)) stop("'gr' must be a function", call. = FALSE)
  if (!is.numeric(m) || length(m) != 1 || !is.finite(m) || m < 1 || m != round(m)) {
    stop("'m' must be a positive whole number", call. = FALSE)
  }
  ctrl <- lbfgs_control(control)
  x <- as.double(par)
  names(x) <- names(par)
  n <- length(x)
  counts <- c("function" = 0L, gradient = 0L)
  eval_f <- function(x) {
    counts[["function"]] <<- counts[["function"]] + 1L
    fn(x, ...)
  }
  eval_g <- function(x) {
    counts[["gradient"]] <<- counts[["gradient"]] + 1L
    g <- gr(x, ...)
    if (!is.numeric(g) || length(g) != n) {
      stop(sprintf("'gr' must return a numeric vector of length %d, not %s",
                   n, describe(g)), call. = FALSE)
    }
    as.double(g)
  }

  f <- eval_f(x)
  if (!is.numeric(f) || length(f) != 1 || !is.finite(f)) {
    stop("'fn' must return one finite number at 'par'", call. = FALSE)
  }
  f <- as.double(f)
  g <- eval_g(x)

  S <- Y <- matrix(0, n, 0)
  skipped <- resets <- 0L
  trace <- new_trace(ctrl$maxit)
  trace <- add_trace(trace, 0L, f, g, NA_real_, counts, ctrl$trace)
  iteration <- 0L
  outcome <- NULL
  if (!all(is.finite(g))) {
    outcome <- list(code = 3L, message = "the gradient at 'par' is not finite")
  } else if (max(abs(g)) <= ctrl$gtol) {
    outcome <- list(code = 0L, message = "the gradient is within 'gtol'")
  }

  while (is.null(outcome)) {
    if (iteration >= ctrl$maxit) {
      outcome <- list(code = 1L, message = "the iteration limit 'maxit' was reached")
      break
    }
    search <- NULL
    for (attempt in 1:2) {
      if (ncol(S) > 0) {
        newest <- ncol(S)
        gamma <- sum(S[, newest] * Y[, newest]) / sum(Y[, newest]^2)
        d <- -lbfgs_product(g, S, Y, gamma)
        t0 <- 1
        if (!(sum(g * d) < 0)) {
          S <- Y <- matrix(0, n, 0)
          resets <- resets + 1L
        }
      }
      if (ncol(S) == 0) {
        d <- -g
        t0 <- 1 / sqrt(sum(g^2))
      }
      search <- wolfe_search(eval_f, eval_g, x, f, g, d, t0, ctrl$c1, ctrl$c2,
                             ctrl$max_ls)
      if (search$t > 0 || ncol(S) == 0) break
      # Failed along the quasi-Newton direction: forget it and try steepest
      # descent once.
      S <- Y <- matrix(0, n, 0)
      resets <- resets + 1L
    }
    if (search$t == 0) {
      outcome <- list(code = 2L, message = "the line search found no acceptable step")
      break
    }
    iteration <- iteration + 1L
    s <- search$x - x
    y <- search$g - g
    sy <- sum(s * y)
    if (sy > .Machine$double.eps * sum(y^2)) {
      S <- cbind(S, s, deparse.level = 0)
      Y <- cbind(Y, y, deparse.level = 0)
      if (ncol(S) > m) {
        S <- S[, -1, drop = FALSE]
        Y <- Y[, -1, drop = FALSE]
      }
    } else {
      skipped <- skipped + 1L
    }
    f_old <- f
    x <- search$x
    f <- search$f
    g <- search$g
    trace <- add_trace(trace, iteration, f, g, search$t, counts, ctrl$trace)
    if (max(abs(g)) <= ctrl$gtol) {
      outcome <- list(code = 0L, message = "the gradient is within 'gtol'")
    } else if (f_old - f <= ctrl$ftol * max(abs(f_old), abs(f), 1)) {
      outcome <- list(code = 0L, message = "the relative reduction of 'fn' is within 'ftol'")
    }
  }

  names(x) <- names(par)
  structure(list(
    par = x, value = f, gradient = g, counts = counts, iterations = iteration,
    convergence = outcome$code, message = outcome$message,
    skipped = skipped, resets = resets, trace = finish_trace(trace)
  ), class = "kovrin_lbfgs")
}

lbfgs_control <- function(control) {
  defaults <- list(maxit = 1000, gtol = 1e-5, ftol = 1e7 * .Machine$double.eps,
                   trace = 0, c1 = 1e-4, c2 = 0.9, max_ls = 20)
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown) > 0 || (length(control) > 0 && is.null(names(control)))) {
    stop(sprintf("unknown 'control' settings: %s",
                 paste(sQuote(unknown, FALSE), collapse = ", ")), call. = FALSE)
  }
  ctrl <- utils::modifyList(defaults, control)
  for (name in names(defaults)) {
    v <- ctrl[[name]]
    if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < 0) {
      stop(sprintf("'control$%s' must be a single non-negative number", name),
           call. = FALSE)
    }
  }
  if (!(0 < ctrl$c1 && ctrl$c1 < ctrl$c2 && ctrl$c2 < 1)) {
    stop("'control' must have 0 < c1 < c2 < 1", call. = FALSE)
  }
  if (ctrl$max_ls < 1) stop("'control$max_ls' must be at least 1", call. = FALSE)
  ctrl
}
