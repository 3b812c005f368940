# The memory of a run: its stored pairs and gamma, which are its
# quasi-Newton model, kept in the result so that the model can be applied
# and a later run can start from it.

# The n x m pair matrices of a run that starts from `memory` (already
# checked), holding its newest pairs, at most m of them, oldest first.
start_memory <- function(memory, n, m) {
  S <- Y <- array(0, c(n, m))
  k <- 0L
  gamma <- NA_real_
  stored <- if (is.null(memory)) 0L else ncol(memory$S)
  if (stored > 0L) {
    k <- min(stored, m)
    kept <- seq.int(stored - k + 1L, stored)
    S[, seq_len(k)] <- memory$S[, kept]
    Y[, seq_len(k)] <- memory$Y[, kept]
    gamma <- memory$gamma
  }
  list(S = S, Y = Y, k = k, gamma = gamma)
}

# How a run's pairs move one column to the left once its memory is full.
# Small matrices are copied into new ones with the columns rotated, one copy
# each; from 2 MB a matrix they are shifted in place (a temporary of m - 1
# columns, and a write into the matrix itself): twice the copying, but the
# garbage is young and short-lived, while a rotated copy leaves behind a
# matrix that has lived through collections, which only a full one frees.
# At n = 10^6 (m = 5) the loop's peak memory falls from 462 to 355 MB and
# its time by a fifth; below some 5 x 10^4 rows the copy is a few percent
# faster.
pair_shift <- function(n, m) {
  older <- seq_len(m - 1L)
  list(in_place = n * m >= 2.5e5, older = older, newer = older + 1L,
       rotate = c(older + 1L, 1L))
}

# The gradient changes the secant tests take at the start of a run by
# differences: a resumed run's own, where its memory has them, and Y as
# the pairs start elsewhere.
start_secant_changes <- function(memory, Y, n, m) {
  if (is.null(memory$Y_secant)) return(Y)
  start_memory(list(S = memory$S, Y = memory$Y_secant, gamma = memory$gamma), n, m)$Y
}

# The k stored pairs at the end of a run, with the gradient changes the
# secant tests take (`Y_secant`, by differences) where given.
end_memory <- function(S, Y, k, gamma, Y_secant = NULL) {
  # A full memory is the matrices themselves: at large n a copy would
  # double them as the run ends.
  if (k == ncol(S)) {
    pairs <- list(S = S, Y = Y, gamma = if (k > 0L) gamma else NA_real_)
  } else {
    kept <- seq_len(k)
    pairs <- list(S = S[, kept, drop = FALSE], Y = Y[, kept, drop = FALSE],
                  gamma = if (k > 0L) gamma else NA_real_)
    if (!is.null(Y_secant)) Y_secant <- Y_secant[, kept, drop = FALSE]
  }
  if (!is.null(Y_secant)) pairs$Y_secant <- Y_secant
  pairs
}

# The product H g of the model a run works with: over the stored pairs with
# gamma I as the initial matrix, or with diag(d0) where d0 is not NULL (see
# initial_diagonal()).
model_product <- function(g, S, Y, gamma, n, k, d0 = NULL) {
  if (is.null(d0)) return(.Call(lbfgsCR_2, g, S, Y, gamma, n, k))
  diagonal_product(g, S, Y, k, d0)
}

# When a run's model looks for a diagonal initial matrix. L-BFGS with
# gamma I converges in a few dozen iterations where the problem is not
# badly scaled; a run still going after 50 is slow for a reason, and bad
# scaling (raw covariates, a parscale far from the parameters' sizes) is
# the commonest one that a diagonal answers. From iteration 50 of the run
# (counting those of the runs it resumes) the model looks at every
# iteration, since on coupled fits the secants agree at some iterations and
# not at others (looking every 5th instead cost the benchmark's logistic
# regression 301 calls of fn, not 234); a look costs up to twice the product
# itself, so where the pairs hold more than 2,500 numbers it looks every
# 50th iteration, and at every one only once it has found a diagonal, for
# as long as it finds one.
diagonal_after <- 50L

diagonal_every <- function(n, m) if (n * m <= 2500) 1L else 50L

looks_for_diagonal <- function(iteration, from, found, every) {
  found || iteration >= from && (iteration - from) %% every == 0L
}

# The initial matrix's diagonal from the coordinates' own secants s_ij / y_ij
# over the k stored pairs: where every pair shows a positive curvature for
# coordinate i, and the pairs agree on it within a factor of 10 (as on a
# problem whose coordinates are scaled unlike one another, not as where
# they are coupled, which moves the secants from pair to pair: within a
# factor of 100, the journal bearing problem's coordinates agreed often
# enough for a diagonal that took 995 iterations, not 433), the
# geometric mean of the smallest and largest; gamma elsewhere. NULL (gamma I
# stays) with fewer than two pairs, or where the diagonal spans less than a
# factor of 1000: there the problem is not badly scaled, and the run keeps
# the model it had (on coupled problems a few coordinates' secants can
# agree by chance, and a diagonal built on them cost evaluations). Only
# square roots, which every platform rounds alike.
initial_diagonal <- function(S, Y, k, gamma) {
  if (k < 2L) return(NULL)
  # A cheap look first: an agreeing coordinate's entry lies within a factor
  # of sqrt(10) of its newest secant, so that a diagonal spanning 1000 needs
  # the newest pair's positive secants, with gamma, to span 100.
  newest <- S[, k] / Y[, k]
  newest <- newest[which(newest > 0 & newest < Inf)]
  if (!(max(newest, gamma) >= 100 * min(newest, gamma))) return(NULL)
  kept <- seq_len(k)
  R <- if (k == ncol(S)) S / Y else S[, kept, drop = FALSE] / Y[, kept, drop = FALSE]
  # positive and finite in every pair (NaN counts as neither)
  agree <- rowSums(R > 0 & R < Inf, na.rm = TRUE) == k
  if (!any(agree)) return(NULL)
  lo <- hi <- R[, 1L]
  for (j in seq.int(2L, k)) {
    r <- R[, j]
    below <- which(r < lo)
    lo[below] <- r[below]
    above <- which(r > hi)
    hi[above] <- r[above]
  }
  agree <- agree & hi <= 10 * lo
  if (!any(agree)) return(NULL)
  d <- rep_len(gamma, length(lo))
  d[agree] <- sqrt(lo[agree]) * sqrt(hi[agree])
  if (!(max(d) >= 1000 * min(d))) return(NULL)
  d
}

# H g with diag(d) as the initial matrix, by the change of variables
# x = r z, r = sqrt(d): there the pairs are s / r and y r, the initial
# matrix is I, and H = diag(r) H_z diag(r).
diagonal_product <- function(g, S, Y, k, d) {
  r <- sqrt(d)
  # A full memory is scaled as it is: at large n the copies of its columns
  # would add to the most the run holds at once.
  if (k < ncol(S)) {
    kept <- seq_len(k)
    S <- S[, kept, drop = FALSE]
    Y <- Y[, kept, drop = FALSE]
  }
  r * .Call(lbfgsCR_2, r * g, S / r, Y * r, 1, length(g), k)
}

# control$memory, checked against the run it is to start: pairs of the right
# size and finite, made on the same scales.
check_memory <- function(memory, n, parscale, fnscale) {
  where <- "'control$memory'"
  if (!is.list(memory) || !all(c("S", "Y", "gamma") %in% names(memory))) {
    stop(sprintf("%s must be the 'memory' of a result of lbfgs_minimize(), not %s", where,
                 describe(memory)), call. = FALSE)
  }
  S <- memory$S
  Y <- memory$Y
  ok_pairs <- function(A) is.matrix(A) && is.numeric(A) && nrow(A) == n && all(is.finite(A))
  if (!ok_pairs(S) || !ok_pairs(Y) || ncol(S) != ncol(Y)) {
    stop(sprintf(paste("%s must hold 'S' and 'Y' as finite numeric matrices of %d rows",
                       "and as many columns each"), where, n), call. = FALSE)
  }
  gamma <- memory$gamma
  if (ncol(S) > 0L && !(is.numeric(gamma) && length(gamma) == 1L && is.finite(gamma) &&
                        gamma > 0)) {
    stop(sprintf("%s must hold 'gamma' as one finite positive number", where), call. = FALSE)
  }
  # Pairs on other scales describe another problem's curvature.
  # (parscale is held as one number where it is all ones)
  same <- function(a, b) is.null(a) || identical(as.double(a), b)
  same_parscale <- function(a) {
    is.null(a) || length(a) %in% c(1L, n) &&
      identical(rep_len(as.double(a), n), rep_len(parscale, n))
  }
  if (!same_parscale(memory$parscale) || !same(memory$fnscale, fnscale)) {
    stop(sprintf("%s comes from a run with another 'parscale' or 'fnscale'", where),
         call. = FALSE)
  }
  storage.mode(S) <- storage.mode(Y) <- "double"
  memory$S <- unname(S)
  memory$Y <- unname(Y)
  # Derived from Y by the run that made it: taken only as that run left it.
  Y_secant <- memory$Y_secant
  if (!is.null(Y_secant) && !(ok_pairs(Y_secant) && identical(dim(Y_secant), dim(Y)))) {
    memory$Y_secant <- NULL
  } else if (!is.null(Y_secant)) {
    memory$Y_secant <- unname(Y_secant + 0)
  }
  cleared_Y <- memory$cleared_Y
  if (!is.null(cleared_Y) && !ok_pairs(cleared_Y)) {
    memory$cleared_Y <- NULL
  } else if (!is.null(cleared_Y)) {
    memory$cleared_Y <- unname(cleared_Y + 0)
  }
  newton_H <- memory$newton_H
  if (!is.null(newton_H) && !(is.matrix(newton_H) && is.double(newton_H) &&
                              identical(dim(newton_H), c(n, n)) && all(is.finite(newton_H)))) {
    memory$newton_H <- NULL
  } else if (!is.null(newton_H)) {
    memory$newton_H <- unname(newton_H + 0)
  }
  if (!isTRUE(memory$reset)) memory$reset <- NULL
  if (!isTRUE(memory$steepest)) memory$steepest <- NULL
  # and the step it had found but not taken, where it is one
  step <- memory$pending
  vector_ok <- function(v, len) is.double(v) && length(v) == len && all(is.finite(v))
  if (!is.null(step) && !(is.list(step) && vector_ok(step$x, n) && vector_ok(step$g, n) &&
                          vector_ok(step$f, 1L) && vector_ok(step$t, 1L) && step$t > 0)) {
    memory$pending <- NULL
  }
  memory$gamma <- as.double(gamma)
  memory
}

#' The inverse-Hessian approximation of a fit, applied
#'
#' Multiplies a vector, or each column of a matrix, by the inverse-Hessian
#' approximation that a run of [lbfgs_minimize()] ended with: the L-BFGS
#' matrix of its final memory (its stored pairs over the initial matrix
#' `gamma * I`, or over the diagonal one a badly scaled run can take after
#' 50 iterations, as `?lbfgs_minimize` describes under "Bad scaling"), taken
#' back to the user's scale.
#'
#' The memory's pairs are on the scale the iteration worked in: steps of
#' `par / parscale` and gradient differences of `fn / fnscale`. On that
#' scale the approximation is `lbfgs_product(v, S, Y, gamma)` (with the
#' diagonal initial matrix `d`, `sqrt(d) * lbfgs_product(sqrt(d) * v,
#' S / sqrt(d), Y * sqrt(d), 1)`); on the user's, it is
#' `parscale * lbfgs_product(parscale * v, S, Y, gamma) / fnscale`, which
#' this function computes. It approximates
#' `solve(fit$hessian, v)` where the run has explored every direction: with
#' few pairs on many parameters, only along the steps it took, and `gamma`
#' times `v` elsewhere. With `fnscale = -1` (a maximization) it approximates
#' the inverse of the Hessian of `fn` itself, which is negative definite
#' there.
#'
#' `print()` on a memory says how many pairs it holds.
#'
#' @param memory The `memory` of a result of [lbfgs_minimize()].
#' @param v A numeric vector of the length of `par`, or a matrix with that
#'   many rows.
#' @param x A memory, for `print()`.
#' @param ... Ignored.
#' @return The product, a vector or matrix shaped as `v`; `print()` returns
#'   `x`, invisibly.
#' @seealso [lbfgs_product()] for the product on given pairs.
#' @export
#' @examples
#' # A Poisson regression by maximum likelihood
#' set.seed(1)
#' X <- cbind(1, matrix(rnorm(200), 100))
#' y <- rpois(100, exp(X %*% c(0.5, 0.3, -0.2)))
#' nll <- function(b) sum(exp(X %*% b) - y * (X %*% b))
#' nll_gr <- function(b) drop(crossprod(X, exp(X %*% b) - y))
#' fit <- lbfgs_minimize(numeric(3), nll, nll_gr, hessian = TRUE,
#'                       control = list(m = 10))
#' # The model the run ended with beside the Hessian by differences
#' lbfgs_inverse_hessian(fit$memory, diag(3))
#' solve(fit$hessian)
lbfgs_inverse_hessian <- function(memory, v) {
  if (!is.list(memory) || !all(c("S", "Y", "gamma", "parscale", "fnscale") %in% names(memory))) {
    stop(sprintf("'memory' must be the 'memory' of a result of lbfgs_minimize(), not %s",
                 describe(memory)), call. = FALSE)
  }
  n <- nrow(memory$S)
  rows <- if (is.matrix(v)) nrow(v) else length(v)
  if (!is.numeric(v) || rows != n) {
    stop(sprintf("'v' must be a numeric vector of length %d or a matrix of %d rows", n, n),
         call. = FALSE)
  }
  if (ncol(memory$S) == 0L) {
    stop("'memory' holds no pairs: the run stored none", call. = FALSE)
  }
  parscale <- memory$parscale
  k <- ncol(memory$S)
  # The model the run ended with, on the diagonal initial matrix where it
  # had taken one.
  d0 <- if (isTRUE(memory$diagonal)) initial_diagonal(memory$S, memory$Y, k, memory$gamma)
  if (is.null(d0)) {
    return(parscale * lbfgs_product(parscale * v, memory$S, memory$Y, memory$gamma) /
             memory$fnscale)
  }
  u <- parscale * v
  if (is.matrix(u)) {
    for (j in seq_len(ncol(u))) u[, j] <- diagonal_product(u[, j], memory$S, memory$Y, k, d0)
  } else {
    u[] <- diagonal_product(u, memory$S, memory$Y, k, d0)
  }
  parscale * u / memory$fnscale
}

#' @rdname lbfgs_inverse_hessian
#' @export
print.kovrin_memory <- function(x, ...) {
  k <- ncol(x$S)
  cat(sprintf("L-BFGS memory (kovrin): %d pair%s on %d parameters, gamma = %.6g\n", k,
              if (k == 1L) "" else "s", nrow(x$S), x$gamma))
  invisible(x)
}

# The pairs a reset clears (see end_memory()) and, where the parameters
# are no more than m, the gradient changes of the last m pairs that it and
# the resets before it cleared (`explored`): after resets in a row a reset
# can clear a single pair, while the directions the run has explored are
# those of all of them (see probe_unexplored()). Only over resets in a
# row, between which the run stored fewer pairs than parameters: that is
# where a run's memory keeps them (see kept_cleared()), so that a run that
# resumes it goes on as the one run would.
cleared_pairs <- function(before, S, Y, k, gamma, Y_secant, m) {
  pairs <- end_memory(S, Y, k, gamma, Y_secant)
  n <- nrow(S)
  if (n <= m) {
    explored <- cbind(if (k < n) explored_changes(before), pairs$Y)
    kept <- ncol(explored)
    if (kept > m) explored <- explored[, seq.int(kept - m + 1L, kept), drop = FALSE]
    pairs$explored <- explored
  }
  pairs
}

# The gradient changes of the pairs cleared so far, NULL where there are
# none.
explored_changes <- function(cleared) {
  explored <- if (is.null(cleared$explored)) cleared$Y else cleared$explored
  if (length(explored)) explored
}

# Those gradient changes, which a run's memory keeps where the pairs
# stored since the last reset are fewer than the parameters, and these no
# more than m: there the probe along what the pairs leave out counts them
# as explored (see probe_unexplored()), and a run that resumes it must as
# well. NULL elsewhere.
kept_cleared <- function(cleared, k, n, m) {
  if (!is.null(cleared) && k < n && n <= m) explored_changes(cleared)
}

# The pairs whose secants say which coordinates a failed search may have
# missed: the run's own, or where it has none, as after the searches that
# cleared them (and the iteration taken again from the same point), those
# last cleared; NULL where there are neither. With differences, the
# gradient changes cleared of rounding.
shown_secants <- function(S, Y, k, cleared, differences) {
  if (k > 0L) return(list(S = S, Y = Y, k = k))
  if (is.null(cleared) || ncol(cleared$S) == 0L) return(NULL)
  list(S = cleared$S, Y = if (differences) cleared$Y_secant else cleared$Y, k = ncol(cleared$S))
}
