# A line search for the strong Wolfe conditions: bracketing, then zoom with
# safeguarded cubic or quadratic interpolation (Nocedal and Wright 2006,
# Algorithms 3.5 and 3.6). fn and gr are evaluated together at every trial
# point, so that each interpolation can use both ends' slopes. A trial point
# where fn or gr is not finite shortens the step instead of failing.
#
# phi(t) = fn(x + t d). Returns the accepted step with its point, value and
# gradient, the evaluations spent, and whether the strong Wolfe conditions
# hold there (when the budget runs out, the best point found with sufficient
# decrease is returned instead); t = 0 means no step with sufficient decrease
# was found.
wolfe_search <- function(eval_f, eval_g, x, f0, g0, d, t0, c1, c2, max_evals) {
  dphi0 <- sum(g0 * d)
  evals <- 0
  best <- list(t = 0, x = x, f = f0, g = g0, dphi = dphi0)

  try_point <- function(t) {
    evals <<- evals + 1
    xt <- x + t * d
    ft <- eval_f(xt)
    list(t = t, x = xt, f = ft, finite = length(ft) == 1 && is.finite(ft))
  }
  add_gradient <- function(p) {
    p$g <- eval_g(p$x)
    p$dphi <- sum(p$g * d)
    p$finite <- all(is.finite(p$g))
    p
  }
  armijo <- function(p) p$f <= f0 + c1 * p$t * dphi0
  curvature <- function(p) abs(p$dphi) <= -c2 * dphi0
  done <- function(p, wolfe) {
    list(t = p$t, x = p$x, f = p$f, g = p$g, evals = evals, wolfe = wolfe)
  }

  zoom <- function(lo, hi) {
    while (evals < max_evals) {
      t <- interpolate(lo, hi)
      p <- try_point(t)
      if (p$finite) p <- add_gradient(p)
      if (!p$finite) {
        hi <- list(t = t, f = Inf)
        next
      }
      if (!armijo(p) || p$f >= lo$f) {
        hi <- p
        next
      }
      if (curvature(p)) return(done(p, TRUE))
      if (p$dphi * (hi$t - lo$t) >= 0) hi <- lo
      lo <- p
    }
    done(lo, FALSE)
  }

  prev <- best
  t <- t0
  while (evals < max_evals) {
    p <- try_point(t)
    if (!p$finite) {
      # Shorten towards the last point that was fine.
      t <- prev$t + (t - prev$t) / 4
      next
    }
    p <- add_gradient(p)
    if (!p$finite) {
      t <- prev$t + (t - prev$t) / 4
      next
    }
    if (!armijo(p) || (prev$t > 0 && p$f >= prev$f)) return(zoom(prev, p))
    if (curvature(p)) return(done(p, TRUE))
    if (p$dphi >= 0) return(zoom(p, prev))
    # Still descending steeply: extrapolate along the cubic through the last
    # two points, by at least a tenth and at most four times the last stride.
    stride <- t - prev$t
    t_next <- cubic_minimizer(prev, p)
    if (!is.finite(t_next) || t_next <= t) t_next <- t + 4 * stride
    prev <- p
    t <- min(max(t_next, t + 0.1 * stride), t + 4 * stride)
  }
  done(prev, FALSE)
}

# A trial step strictly inside the bracket between lo (whose value and slope
# are known) and hi: the minimizer of the cubic through both ends where hi's
# slope is known, of the quadratic otherwise, kept at least a tenth of the
# bracket away from either end (and the midpoint where neither exists).
interpolate <- function(lo, hi) {
  a <- lo$t
  b <- hi$t
  width <- b - a
  t <- if (!is.null(hi$dphi) && is.finite(hi$f)) {
    cubic_minimizer(lo, hi)
  } else if (is.finite(hi$f)) {
    a - lo$dphi * width^2 / (2 * (hi$f - lo$f - lo$dphi * width))
  } else NaN
  if (!is.finite(t)) return(a + width / 2)
  min(max(t, min(a, b) + 0.1 * abs(width)), max(a, b) - 0.1 * abs(width))
}

# The minimizer of the cubic with the values and slopes of p and q at their
# steps (Nocedal and Wright 2006, equation 3.59); NaN where it has none.
cubic_minimizer <- function(p, q) {
  d1 <- p$dphi + q$dphi - 3 * (p$f - q$f) / (p$t - q$t)
  root <- d1^2 - p$dphi * q$dphi
  if (!is.finite(root) || root < 0) return(NaN)
  d2 <- sign(q$t - p$t) * sqrt(root)
  q$t - (q$t - p$t) * (q$dphi + d2 - d1) / (q$dphi - p$dphi + 2 * d2)
}
