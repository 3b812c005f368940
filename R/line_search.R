# A line search for the strong Wolfe conditions: bracketing, then zoom with
# safeguarded cubic interpolation (Nocedal and Wright 2006, Algorithms 3.5
# and 3.6). fn and gr are evaluated together at every trial point, so that
# each interpolation can use both ends' slopes; with `lazy` (for gradients
# by differences, which cost many calls of fn), the gradient only where the
# point can be taken. A trial point where the value
# or the slope is not finite shortens the step instead of failing.
#
# phi(t) = f(x + t d), with phi(0) = f0 and phi'(0) = dphi0 < 0. The outcome
# is written into the environment `out`: the step `t`, its point `x`, value
# `f` and gradient `g`, `wolfe`, whether the strong Wolfe conditions hold
# there, and `evals` and `grads`, the calls of f and g made. When the budget
# of `max_evals` trial points runs out first (or the bracket shrinks to
# points already tried), `out` holds the best point
# found with sufficient decrease and `wolfe` is FALSE; t = 0 means that no
# such point was found. A trial point that is not finite counts against the
# budget but is not evaluated. A failed search also writes `first_f` and
# `first_linear`, the first trial's value and the decrease the slope
# predicts there, `rise_linear` (see rise_bound()), and with gr's own slope
# `rises`, the linear decreases and rises of every trial that rose clearly
# above f0 (see curved_flat()). Every point, value
# and slope is kept in plain variables: nothing is allocated per trial
# beyond the trial point and its gradient (and a short record of the rare
# trials that rise clearly above f0). What f and g return is checked here,
# cheaply where it is a plain double of the right length.
#
# `first`, where given, is the first trial point's value (with `first_g` its
# gradient, where known), which the caller has already evaluated at t0 and
# counted (see unit_step()).
wolfe_search <- function(fn, gr, x, f0, d, dphi0, t0, c1, c2, max_evals, out, lazy = FALSE,
                         first = NULL, first_g = NULL) {
  n <- length(x)
  slope_bound <- -c2 * dphi0
  trials <- evals <- grads <- 0L
  # Bracketing from t = 0 until a trial point is too high, or the slope
  # turns; then zooming, where lo is the best point with sufficient decrease
  # so far and the interval between lo and hi holds a point that meets the
  # conditions.
  t_prev <- 0
  f_prev <- f0
  dphi_prev <- dphi0
  x_prev <- x
  g_prev <- NULL
  zooming <- FALSE
  t <- t0
  rises <- no_rises
  rise <- 4 * .Machine$double.eps * abs(f0)
  exact <- isTRUE(out$slope_exact)
  rose_linear <- rose <- NULL
  # The shortest step at which the value or the slope was not finite while
  # bracketing: fn may be undefined from about there on (a logarithm of a
  # parameter that reaches 0), so that extrapolation stays short of it.
  t_wall <- Inf
  # The bracket's width at the last two zoom trials: where two trials have
  # not cut it to two thirds, the next one bisects it (as Moré and
  # Thuente's search does), since interpolation that stays at its
  # safeguard, a tenth of the way in, as beside a pole of fn beyond the
  # minimum, would spend the budget creeping along it.
  width_old <- width_older <- Inf
  while (trials < max_evals) {
    trials <- trials + 1L
    if (zooming) {
      width <- abs(t_hi - t_lo)
      t <- if (width > 2 / 3 * width_older) (t_lo + t_hi) / 2 else
        interpolate(t_lo, f_lo, dphi_lo, t_hi, f_hi, dphi_hi)
      width_older <- width_old
      width_old <- width
      # A bracket that has shrunk to adjacent steps, or to steps that all
      # round to lo's point, has nothing left to try: every further trial
      # would evaluate fn at a point it has already been evaluated at.
      if (t == t_lo || t == t_hi) break
    }
    xt <- x + t * d
    if (zooming && identical(xt, x_lo)) break
    if (trials == 1L && !is.null(first)) {
      ft <- first
      evals <- 1L
    } else if (is.finite(sum(xt)) || all(is.finite(xt))) {
      evals <- evals + 1L
      ft <- fn(xt)
      if (!(is.double(ft) && length(ft) == 1L && is.null(attributes(ft)))) ft <- fn_value(ft)
    } else {
      # A step that overflows is never handed to fn.
      ft <- NA_real_
    }
    if (trials == 1L) {
      first_f <- ft
      first_linear <- -t * dphi0
    }
    if (is.finite(ft) && ft - f0 > rise) {
      rises <- note_rise(rises, -t * dphi0, ft - f0)
      if (exact) {
        rose_linear <- c(rose_linear, -t * dphi0)
        rose <- c(rose, ft - f0)
      }
    }
    # With `lazy`, a trial point that cannot be taken (too high) is not
    # given a gradient: it ends the bracket as hi with an unknown slope.
    if (lazy && is.finite(ft) && (ft > f0 + c1 * t * dphi0 ||
                                  (if (zooming) ft >= f_lo else t_prev > 0 && ft >= f_prev))) {
      if (!zooming) {
        t_lo <- t_prev; f_lo <- f_prev; dphi_lo <- dphi_prev; x_lo <- x_prev; g_lo <- g_prev
        zooming <- TRUE
      }
      t_hi <- t; f_hi <- ft; dphi_hi <- NA_real_
      next
    }
    if (is.finite(ft)) {
      grads <- grads + 1L
      gt <- if (trials == 1L && !is.null(first_g)) first_g else gr(xt)
      if (!(is.double(gt) && length(gt) == n && is.null(attributes(gt)))) gt <- gr_value(gt, n)
      dphi <- sum(gt * d)
    }
    if (!is.finite(ft) || !is.finite(dphi)) {
      if (zooming) {
        t_hi <- t; f_hi <- Inf; dphi_hi <- NA_real_
      } else {
        # Shorten towards the last point that was fine.
        t_wall <- min(t_wall, t)
        t <- t_prev + (t - t_prev) / 4
      }
      next
    }
    sufficient <- ft <= f0 + c1 * t * dphi0
    if (zooming) {
      if (!sufficient || ft >= f_lo) {
        t_hi <- t; f_hi <- ft; dphi_hi <- dphi
        next
      }
      if (abs(dphi) <= slope_bound) return(settle(out, t, xt, ft, gt, TRUE, evals, grads))
      if (dphi * (t_hi - t_lo) >= 0) {
        t_hi <- t_lo; f_hi <- f_lo; dphi_hi <- dphi_lo
      }
      t_lo <- t; f_lo <- ft; dphi_lo <- dphi; x_lo <- xt; g_lo <- gt
      next
    }
    if (!sufficient || (t_prev > 0 && ft >= f_prev)) {
      t_lo <- t_prev; f_lo <- f_prev; dphi_lo <- dphi_prev; x_lo <- x_prev; g_lo <- g_prev
      t_hi <- t; f_hi <- ft; dphi_hi <- dphi
      zooming <- TRUE
      next
    }
    if (abs(dphi) <= slope_bound) return(settle(out, t, xt, ft, gt, TRUE, evals, grads))
    if (dphi >= 0) {
      t_lo <- t; f_lo <- ft; dphi_lo <- dphi; x_lo <- xt; g_lo <- gt
      t_hi <- t_prev; f_hi <- f_prev; dphi_hi <- dphi_prev
      zooming <- TRUE
      next
    }
    # Still descending steeply: extrapolate along the cubic through the last
    # two points, by at least a tenth and at most four times the last stride,
    # and at most three quarters of the way to a step that was not finite:
    # beyond it the search would only shorten again, trial after trial,
    # where a minimum lies close to such a wall.
    stride <- t - t_prev
    t_next <- cubic_step(t_prev, f_prev, dphi_prev, t, ft, dphi)
    if (!is.finite(t_next) || t_next <= t) t_next <- t + 4 * stride
    t_prev <- t; f_prev <- ft; dphi_prev <- dphi; x_prev <- xt; g_prev <- gt
    t <- min(max(t_next, t + 0.1 * stride), t + 4 * stride, t + 0.75 * (t_wall - t))
  }
  out$first_f <- first_f
  out$first_linear <- first_linear
  out$rise_linear <- rise_bound(rises, if (exact) rise / 2 else Inf)
  out$rises <- if (exact) list(linear = rose_linear, rise = rose)
  if (zooming) return(settle(out, t_lo, x_lo, f_lo, g_lo, FALSE, evals, grads))
  settle(out, t_prev, x_prev, f_prev, g_prev, FALSE, evals, grads)
}

# The two shortest trials of a search whose values rose clearly above f0,
# as their linear decreases (the slope's prediction) and rises: L1, R1, L2,
# R2, with L1 < L2.
no_rises <- c(Inf, NA_real_, Inf, NA_real_)
note_rise <- function(rises, linear, rise) {
  if (!(linear > 0)) return(rises)
  if (linear < rises[[1L]]) return(c(linear, rise, rises[[1L]], rises[[2L]]))
  if (linear < rises[[3L]]) rises[3:4] <- c(linear, rise)
  rises
}
# The linear decrease at the shortest such trial, where the rise per unit
# of it grows fourfold from there to the next (a curvature, as along a
# convex line, whose minimum then lies short of the trial and no further
# below f0 than that decrease); Inf elsewhere: a rise in proportion to the
# step is a slope the gradient got wrong, or a kink. Also where it grows by
# more than the rounding of fn (`noise`, in either rise) can account for
# and the shortest rise exceeds the decrease the slope predicted there:
# beside a rate's bound, over steps far longer than the rate, fn is all
# but linear in it and rises far more steeply than it fell, while along
# steepest descent across the kinks of absolute deviations the rise stays
# below the slope's prediction. Only with gr's own slope (`noise` is Inf
# otherwise): the bound holds only where the slope is right, and a slope
# by differences, off by its error, led such a test to a false floor.
rise_bound <- function(rises, noise) {
  per_unit <- rises[[2L]] / rises[[1L]]
  per_unit_next <- rises[[4L]] / rises[[3L]]
  curved <- isTRUE(per_unit_next >= 4 * per_unit) ||
    isTRUE(rises[[2L]] - noise > rises[[1L]] &&
           (rises[[4L]] - noise) / rises[[3L]] > (rises[[2L]] + noise) / rises[[1L]])
  if (is.finite(rises[[3L]]) && curved) rises[[1L]] else Inf
}

settle <- function(out, t, x, f, g, wolfe, evals, grads) {
  out$t <- t
  out$x <- x
  out$f <- f
  out$g <- g
  out$wolfe <- wolfe
  out$evals <- evals
  out$grads <- grads
  invisible(out)
}

# A trial step strictly inside the bracket between a (whose value and slope
# are known) and b: the minimizer of the cubic through both ends where b's
# value is finite (of the quadratic through a's value and slope and b's
# value, where b's slope is not known), kept at least a tenth of the bracket
# away from either end; the midpoint where neither has a minimizer or b's
# value is not finite.
interpolate <- function(a, fa, da, b, fb, db) {
  width <- b - a
  t <- if (!is.finite(fb)) NaN
       else if (is.na(db)) quadratic_step(a, fa, da, b, fb)
       else cubic_step(a, fa, da, b, fb, db)
  if (!is.finite(t)) return(a + width / 2)
  min(max(t, min(a, b) + 0.1 * abs(width)), max(a, b) - 0.1 * abs(width))
}

# The minimizer of the quadratic with value fp and slope dp at tp and
# value fq at tq; NaN where it has none.
quadratic_step <- function(tp, fp, dp, tq, fq) {
  width <- tq - tp
  curvature <- (fq - fp - dp * width) / width^2
  if (!is.finite(curvature) || curvature <= 0) return(NaN)
  tp - dp / (2 * curvature)
}

# The minimizer of the cubic with values fp, fq and slopes dp, dq at steps
# tp, tq (Nocedal and Wright 2006, equation 3.59); NaN where it has none.
# Slopes beyond 1e150 (an fn near the largest doubles) would overflow in
# their squares, and below 1e-150 lose their bits in them, so there they
# are taken relative to the largest of them first (as Moré and Thuente's
# search does throughout); everywhere else the same operations as ever.
cubic_step <- function(tp, fp, dp, tq, fq, dq) {
  d1 <- dp + dq - 3 * (fp - fq) / (tp - tq)
  s <- max(abs(d1), abs(dp), abs(dq))
  if (isTRUE(s > 1e150 || s < 1e-150) && is.finite(s) && s > 0) {
    d1 <- d1 / s
    dp <- dp / s
    dq <- dq / s
  }
  root <- d1^2 - dp * dq
  if (!is.finite(root) || root < 0) return(NaN)
  d2 <- sign(tq - tp) * sqrt(root)
  tq - (tq - tp) * (dq + d2 - d1) / (dq - dp + 2 * d2)
}

# fn along d from x at t, 10 t, 100 t, ... while it keeps falling, or
# rises from the lowest value by no more than `noise`, f's rounding (at
# most eight trials, none at a point that is not finite; within bounds,
# each trial point projected into the box, and none after one that had to
# be):
# the lowest point, its value and step (x, f and 0 where the first trial
# did not fall) and the calls made. A probe, not a search: on a direction
# whose curvature the model puts orders of magnitude too high, a step of
# its own length finds only a sliver of what is there, and each step ten
# times as long about ten times as much until they near the minimum; where
# the model is right, the second trial already rises. `noise` is only an
# estimate of f's rounding, which a sum of large terms that cancel makes
# far worse than its value: with a `slope` along d (per unit of t), where
# no trial has fallen yet, a rise ends the probe only where it is four
# times the trial before's or more, as one that a curvature makes grows (a
# hundredfold a trial) and rounding does not, or more than a hundred times
# the decrease that slope promises there, which no later trial can make up
# for.
probe_along <- function(fn, x, f, d, t, lower = NULL, upper = NULL, noise = 0,
                        slope = NULL) {
  best <- list(x = x, f = f, t = 0, evals = 0L)
  rise <- Inf
  for (trial in 1:8) {
    xt <- x + t * d
    if (!all(is.finite(xt))) break
    projected <- FALSE
    if (!is.null(lower)) {
      inside <- pmin(pmax(xt, lower), upper)
      projected <- any(inside != xt)
      xt <- inside
    }
    ft <- fn(xt)
    if (!(is.double(ft) && length(ft) == 1L && is.null(attributes(ft)))) ft <- fn_value(ft)
    best$evals <- trial
    if (!is.finite(ft)) break
    if (ft > best$f + noise) {
      if (is.null(slope) || best$t > 0 || ft - f >= 4 * rise || ft - f > -100 * t * slope) break
      rise <- ft - f
    }
    if (ft < best$f) {
      best$x <- xt
      best$f <- ft
      best$t <- t
    }
    if (projected) break
    t <- 10 * t
  }
  best
}

# fn probed along -g's part in the directions the stored gradient changes
# all but leave out (see unexplored_gradient(), whose parts are tried in
# turn until one finds more than `level`; on the coordinates `free`, within
# bounds), from gamma, the model's own step length, or from the step
# along which the part's slope alone promises twice `level` where that is
# longer (a shorter step cannot find more than `level` where fn is convex
# along the part, and its trials see only f's rounding, which can rise at
# the second and end the probe), and where it falls
# there by more than `level`, the point, its value and step, and gr there:
# `found` says whether that happened and gr's values are finite (on the
# coordinates not `fixed`); `evals` and `grads` count the calls made. NULL
# where no direction is left out. With gradients by differences
# (`differences`), whose error can exceed g's part along a soft direction
# and reverse its sign, each part is probed the other way as well where
# the first way finds nothing. Where a reset has left fewer pairs than
# parameters (no more than m), the gradient changes of the pairs it and
# the resets before it cleared (`cleared`, see cleared_pairs()) count as
# explored as well: the new pairs alone leave out most directions, and g's
# part along them is led by stiff ones. Where the new and cleared ones
# together leave nothing out, the new pairs' own decide: the cleared ones
# were taken elsewhere on the run, and a direction they crossed there can
# still hold descent at x. And where the pairs leave nothing out either,
# with differences, the directions their gradient changes show faintly
# (see faint_gradient()).
probe_unexplored <- function(fn, gr, x, f, g, Y, k, m, gamma, level, free = NULL,
                             fixed = NULL, lower = NULL, upper = NULL, beyond = FALSE,
                             differences = FALSE, cleared = NULL) {
  n <- length(x)
  # g and the gradient changes on the free coordinates
  rows <- if (is.null(free)) TRUE else free
  g_free <- g[rows]
  left_out <- function(Y, k) {
    unexplored_gradient(g_free, Y[rows, seq_len(k), drop = FALSE], k, m, beyond)
  }
  explored <- if (!is.null(cleared) && k < n && n <= m) explored_changes(cleared)
  parts <- NULL
  if (!is.null(explored) && nrow(explored) == n) {
    parts <- left_out(cbind(Y[, seq_len(k), drop = FALSE], explored), k + ncol(explored))
  }
  if (is.null(parts) && k > 0L) parts <- left_out(Y, k)
  if (is.null(parts) && differences && k > 0L && n <= m) {
    parts <- faint_gradient(g_free, Y[rows, seq_len(k), drop = FALSE], k)
  }
  if (is.null(parts)) return(NULL)
  noise <- min(level, rounding_level(f, g, x))
  evals <- 0L
  for (part in parts) {
    d <- if (is.null(free)) -part else replace(numeric(n), free, -part)
    # |part|^2 taken on the part relative to its largest component, whose
    # square can overflow
    size <- max(abs(part))
    t0 <- max(gamma, 2 * (level / size) / size / sum((part / size)^2))
    # Past a first rise only where the (free) parameters are no more than
    # the pairs: beyond them, on all that the pairs leave out, the extra
    # trials cost a call in many runs and found nothing.
    slope <- if (length(part) <= m) -size * (size * sum((part / size)^2))
    probe <- probe_along(fn, x, f, d, t0, lower, upper, noise, slope)
    evals <- evals + probe$evals
    if (f - probe$f > level) break
    if (differences) {
      probe <- probe_along(fn, x, f, -d, t0, lower, upper, noise, slope)
      evals <- evals + probe$evals
      if (f - probe$f > level) break
    }
  }
  probe$evals <- evals
  probe$grads <- 0L
  probe$found <- FALSE
  if (f - probe$f > level) {
    g_probe <- gr(probe$x)
    if (!(is.double(g_probe) && length(g_probe) == n && is.null(attributes(g_probe)))) {
      g_probe <- gr_value(g_probe, n)
    }
    probe$grads <- 1L
    probe$g <- g_probe
    probe$found <- all(is.finite(if (is.null(fixed)) g_probe else g_probe[!fixed]))
  }
  probe
}
