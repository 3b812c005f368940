# A Newton step measured with fn alone, for few parameters.
#
# Along the soft direction of a badly conditioned fit (an intercept and
# slopes of raw covariates that trade off) the differences' error in each
# component, set by the stiff directions' curvature over steps of the
# parameters' size, can be far larger than the gradient along it, and every
# search then fails short of the minimum. Along the model's own principal
# directions fn itself resolves the slope: over a step set by each
# direction's curvature, so that fn rises by about `rise` times the
# rounding level on it, rounding spoils neither slope nor curvature, and
# the cross terms, one more value for each pair of directions, correct a
# model whose directions are a little off. The quadratic through those
# values gives the Newton step and the decrease it predicts, which no error
# of the gradient's differences enters, nor the model's curvatures (with a
# gradient too, a model that is orders of magnitude off along the soft
# direction can predict less than rounding where far more is left).

# The inverse Hessian the model holds, column by column.
model_matrix <- function(S, Y, gamma, n, k, d0) {
  H <- vapply(seq_len(n), function(i) {
    e <- numeric(n)
    e[i] <- 1
    model_product(e, S, Y, gamma, n, k, d0)
  }, numeric(n))
  (H + t(H)) / 2
}

# The inverse Hessian a measurement starts from: the one the last
# measurement gave, else the model's over its first k pairs, else that of
# the pairs last cleared, where a reset left none.
newton_start <- function(newton_H, S, Y, gamma, n, k, d0, cleared) {
  if (!is.null(newton_H)) return(newton_H)
  if (k > 0L) return(model_matrix(S, Y, gamma, n, k, d0))
  model_matrix(cleared$S, cleared$Y, cleared$gamma, n, ncol(cleared$S), NULL)
}

# fn's quadratic about x in the basis W (a direction a column): the slopes
# `a` and the curvatures M of f(x + W z) at z = 0, from f at x + W_i, x - W_i
# and x + W_i + W_j, with the lowest point evaluated; M NULL where a point
# lies outside the box (which is not evaluated) or a value is not finite.
quadratic_in <- function(fn, x, f, W, lower = NULL, upper = NULL) {
  n <- ncol(W)
  up <- down <- numeric(n)
  evals <- 0L
  best <- list(f = f, x = x)
  value <- function(xt) {
    if (!all(is.finite(xt)) || !inside(xt, lower, upper)) return(NA_real_)
    v <- value_at(fn, xt)
    evals <<- evals + 1L
    if (is.finite(v) && v < best$f) best <<- list(f = v, x = xt)
    v
  }
  for (i in seq_len(n)) {
    up[i] <- value(x + W[, i])
    down[i] <- value(x - W[, i])
    if (!is.finite(up[i]) || !is.finite(down[i])) return(list(evals = evals, best = best))
  }
  M <- diag(up + down - 2 * f, n)
  for (i in seq_len(n - 1L)) {
    for (j in seq.int(i + 1L, n)) {
      both <- value(x + W[, i] + W[, j])
      if (!is.finite(both)) return(list(evals = evals, best = best))
      M[i, j] <- M[j, i] <- both - up[i] - up[j] + f
    }
  }
  list(a = (up - down) / 2, M = M, evals = evals, best = best)
}

# The measured Newton step from x (see above), starting from the model's
# inverse Hessian H. Where the curvatures fn shows in the basis are far from
# those H expected (a model whose directions mix a stiff one into a soft
# one, or whose curvature along a soft one is far off), H is corrected by
# them and the measurement taken again, up to eight times in all: a
# curvature that rounding hides counts as a millionth of the one expected,
# so that the next steps along it are a thousand times as long. A list of
# the predicted decrease, the step, the inverse Hessian measured, the calls
# of fn and the lowest point evaluated; `decrease` NA where fn's curvature,
# measured over steps that fit it, is negative in some direction, or where
# it could not be resolved.
measured_newton <- function(fn, x, f, H, level, lower = NULL, upper = NULL, rise = 1e3) {
  evals <- 0L
  best <- list(f = f, x = x)
  # what each column's measured curvature is, where H is right
  expected <- 2 * rise * level
  if (!all(is.finite(H))) return(unresolved(evals, best))
  e <- eigen(H, symmetric = TRUE)
  if (!all(is.finite(e$values)) || any(e$values <= 0)) return(unresolved(evals, best))
  W <- e$vectors %*% diag(sqrt(expected * e$values), ncol(H))
  for (round in 1:8) {
    if (!all(is.finite(W))) break
    q <- quadratic_in(fn, x, f, W, lower, upper)
    evals <- evals + q$evals
    if (q$best$f < best$f) best <- q$best
    if (is.null(q$M)) break
    if (!all(is.finite(q$M))) break
    e_M <- eigen(q$M, symmetric = TRUE)
    if (!all(is.finite(e_M$values))) break
    if (all(abs(e_M$values) > 0.1 * expected & abs(e_M$values) < 10 * expected)) {
      if (any(e_M$values < 0)) break
      z <- -drop(e_M$vectors %*% (crossprod(e_M$vectors, q$a) / e_M$values))
      H <- W %*% e_M$vectors %*% (t(W %*% e_M$vectors) / e_M$values)
      return(list(decrease = -sum(q$a * z) / 2, step = drop(W %*% z), H = (H + t(H)) / 2,
                  W = W, a = q$a, M = q$M, evals = evals, best = best))
    }
    # H corrected by what fn showed, W M^-1 W', and the next steps taken
    # along its principal directions from its factor, each curvature M's
    # eigenvalues give at least a millionth of the one expected, and taken
    # as its size: over steps far too long for the curvature fn has, fn is
    # far from quadratic, and the cross terms can make one negative. Not
    # by eigen() of H itself: a corrected H of condition beyond 1e16 has
    # its stiff directions lost to rounding, and eigen() gives back the
    # last steps.
    curvature <- pmax(abs(e_M$values), 1e-6 * expected)
    W <- principal_steps(W %*% e_M$vectors %*% diag(sqrt(expected / curvature), ncol(W)))
  }
  unresolved(evals, best)
}

# Steps along the principal directions of F F', each as long as the
# square root of its eigenvalue: F's left singular vectors, each times its
# singular value, which the factor gives to the accuracy of its own
# condition, the square root of F F''s. Along F's own columns, which can be
# all but parallel, the measurements saw a fit's soft direction far less
# well (eight rounds resolved none).
principal_steps <- function(F) {
  if (!all(is.finite(F))) return(F)
  s <- svd(F, nv = 0L)
  s$u %*% diag(s$d, ncol(F))
}

# What measured_newton() returns where it resolved no quadratic.
unresolved <- function(evals, best) {
  list(decrease = NA_real_, step = NULL, H = NULL, evals = evals, best = best)
}

inside <- function(x, lower, upper) is.null(lower) || all(x >= lower & x <= upper)

# fn at x, checked as every call of it is (see fn_value()).
value_at <- function(fn, x) {
  v <- fn(x)
  if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
  v
}

# Whether fn is quadratic along each column of the measurement's basis (see
# quadratic_in()), as its values halfway out show: at a kink of fn that
# crosses a column the rise halfway is half the rise at its end, not a
# quarter, and there the quadratic's slopes and curvatures say nothing of
# what is left (a V is no minimum where the kink runs on downhill). Each
# value, either way, within a sixteenth of the quadratic term, and four
# times the rounding level, of the quadratic's; up to 2n calls of fn.
quadratic_holds <- function(fn, x, f, newton, level) {
  evals <- 0L
  for (i in seq_along(newton$a)) {
    for (side in c(1, -1)) {
      v <- value_at(fn, x + side * newton$W[, i] / 2)
      evals <- evals + 1L
      expect <- f + side * newton$a[i] / 2 + newton$M[i, i] / 8
      if (!isTRUE(abs(v - expect) <= newton$M[i, i] / 128 + 4 * level)) {
        return(list(holds = FALSE, evals = evals))
      }
    }
  }
  list(holds = TRUE, evals = evals)
}

# Newton's method on measured_newton()'s steps from x, for as long as each
# step, halved up to eight times where it leaves the box or does not
# descend, or else the lowest point its measurement evaluated, lies more
# than `level` below the last point, up to ten steps (a measurement that
# resolved no quadratic moves nothing: on a fn with no minimum its
# ever longer steps went out to where fn is near the largest double); each measurement after
# the first starts from the inverse Hessian the last one measured. A list:
# `floor` where a measurement predicted no more than `accepted` (its
# prediction in `decrease`) and fn was quadratic as it measured it (see
# quadratic_holds()), there or over steps that make fn rise a thousand
# times as much, `moved` where the steps left x, the point
# they reached with its gradient (NULL where gr gives none there, which
# leaves x), the last inverse Hessian measured (H where none was), and the
# calls of fn and gr.
newton_floor <- function(fn, gr, x, f, H, level, accepted, lower = NULL, upper = NULL) {
  x_at <- x
  f_at <- f
  evals <- 0L
  floor <- FALSE
  decrease <- NA_real_
  rise <- 1e3
  for (newton_step in 1:10) {
    newton <- measured_newton(fn, x_at, f_at, H, level, lower, upper, rise)
    evals <- evals + newton$evals
    decrease <- newton$decrease
    if (!is.null(newton$H)) H <- newton$H
    if (isTRUE(decrease <= accepted)) {
      # a floor only where fn is the quadratic the measurement took it for
      check <- quadratic_holds(fn, x_at, f_at, newton, level)
      evals <- evals + check$evals
      floor <- check$holds
      # Where it is not, fn may round beyond its level's estimate (sums of
      # terms far larger than it), and rounding made the quadratic: measured
      # once more, and from then on, over steps that make fn rise a
      # thousand times as much.
      if (!floor && rise < 1e6) {
        rise <- 1e6
        next
      }
      break
    }
    x_next <- NULL
    t <- 1
    if (!is.null(newton$step)) for (halving in 0:8) {
      x_try <- x_at + t * newton$step
      t <- t / 2
      if (!all(is.finite(x_try)) || !inside(x_try, lower, upper)) next
      f_try <- value_at(fn, x_try)
      evals <- evals + 1L
      if (is.finite(f_try) && isTRUE(f_try < f_at - level)) {
        x_next <- x_try
        f_next <- f_try
        break
      }
    }
    if (is.null(x_next) && !is.null(newton$step) && isTRUE(newton$best$f < f_at - level)) {
      x_next <- newton$best$x
      f_next <- newton$best$f
    }
    if (is.null(x_next)) break
    x_at <- x_next
    f_at <- f_next
  }
  g_at <- NULL
  grads <- 0L
  if (f_at < f) {
    g_at <- finite_gradient(gr, x_at)
    grads <- 1L
  }
  moved <- !is.null(g_at)
  list(floor = floor && (moved || f_at == f), moved = moved, decrease = decrease,
       x = if (moved) x_at, f = if (moved) f_at, g = g_at, H = H, evals = evals, grads = grads)
}
