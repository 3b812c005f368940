# The orthant-wise L-BFGS iteration of lbfgs_minimize() (Andrew and Gao
# 2007) for F(x) = f(x) + sum(lambda * abs(x)), on the problem as the front
# end has scaled it: fn(x) and gr(x) are the smooth part and its gradient,
# lambda the penalties on that scale, `start_point` the start x and its
# smooth gradient g (as in lbfgs_iterate()) and f its smooth value.
#
# F is not differentiable where a penalized x_i is 0; its pseudo-gradient
# (pseudo_gradient()) is the one-sided derivative that points downhill
# there, and 0 where neither side does. Each step keeps to one orthant: that
# of x, and for a penalized x_i at 0 the side the pseudo-gradient points to
# (a variable whose pseudo-gradient is 0 stays at 0). The direction is minus
# the product on the pseudo-gradient, taken over the variables not held at
# 0, with the components whose sign disagrees with the pseudo-gradient's
# descent zeroed; the step comes from the backtracking search of the
# bounded iteration along the projection onto that orthant, which sets to
# exactly 0 the variables that would cross it; the pairs come from the
# smooth gradient. Unpenalized variables move freely. A failed search along
# the memory is repeated along minus the pseudo-gradient with the memory
# cleared.
#
# Near the minimum, where the decrease the model predicts is within ten
# times what rounding in F can hide, the step along the memory is judged
# by its slope (slope_step()), so that a gtol beyond what F's values
# resolve can still be met.
#
# The stopping rules are those of the smooth iterations with the
# pseudo-gradient in place of the gradient: it is 0 exactly at a minimum of
# F (|g_i| <= lambda_i where x_i = 0, g_i + lambda_i sign(x_i) = 0
# elsewhere). The decrease the model predicts is that of the product on the
# whole pseudo-gradient, before any component is zeroed, so that no
# variable the orthant holds back is left out of it.
#
# `memory`, `f_start`, `f_first`, `watch` and `notify` are those of
# lbfgs_iterate(); f in the trace, the callback and the result is F.
lbfgs_iterate_l1 <- function(fn, gr, start_point, f, lambda, ctrl, calls, memory = NULL,
                             f_start = NULL, watch = NULL, notify = NULL,
                             f_before = NA_real_, f_first = NA_real_) {
  # Taken out of its environment as in lbfgs_iterate().
  x <- start_point$x
  g <- start_point$g
  start_point$x <- start_point$g <- NULL
  n <- length(x)
  m <- ctrl$m
  pairs <- start_memory(memory, n, m)
  S <- pairs$S
  Y <- pairs$Y
  k <- pairs$k
  gamma <- pairs$gamma
  pairs <- NULL
  cleared <- NULL
  # How the pairs move along once the memory is full (see pair_shift()).
  shift <- pair_shift(n, m)
  eps <- .Machine$double.eps
  penalized <- lambda > 0
  skipped <- resets <- iteration <- 0L
  # fn before the last step and before the one before it; a resumed run
  # takes the first from the run it resumes.
  f_old <- f_before
  f_older <- NA_real_
  maxit <- ctrl$maxit
  gtol <- ctrl$gtol
  ftol <- ctrl$ftol
  dtol <- ctrl$dtol
  # The decrease achieved so far (see lbfgs_iterate()).
  progress <- function() achieved(f, f_start, f_first, dtol)
  verbose <- ctrl$trace >= 1
  # F at a trial point; its smooth part is kept, so that the result reports
  # it as fn gave it, not as F less the penalty.
  smooth_last <- NA_real_
  penalized_fn <- function(x) {
    v <- fn(x)
    if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
    smooth_last <<- v
    v + sum(lambda * abs(x))
  }

  f_smooth <- f
  f <- f + sum(lambda * abs(x))
  if (is.null(f_start)) f_start <- f
  size <- min(maxit, 63) + 1
  tr_iteration <- integer(size)
  tr_value <- tr_grad_norm <- tr_step <- numeric(size)
  tr_fn <- tr_gr <- integer(size)
  row <- 1L
  fn_calls <- gr_calls <- 1L
  pg <- pseudo_gradient(x, g, lambda)
  gnorm <- max(abs(pg))
  tr_value[1L] <- f
  tr_grad_norm[1L] <- gnorm
  tr_step[1L] <- NA_real_
  tr_fn[1L] <- fn_calls + calls$fn_calls
  tr_gr[1L] <- gr_calls
  if (verbose) trace_line(0L, f, gnorm, NA_real_, tr_fn[1L], gr_calls)

  code <- NA_integer_
  if (!is.finite(gnorm)) {
    code <- 3L
    message <- messages[["start"]]
  } else if (gnorm <= gtol) {
    code <- 0L
    message <- messages[[if (gnorm == 0) "zero_l1" else "gtol_l1"]]
  }

  dir <- NULL
  if (is.na(code) && k > 0L) {
    dir <- orthant_direction(x, pg, S, Y, gamma, k, penalized)
    if (!dir$descent) {
      dir <- NULL
      cleared <- end_memory(S, Y, k, gamma)
      k <- 0L
      resets <- resets + 1L
    }
  }
  out <- new.env(parent = emptyenv())
  # As in lbfgs_iterate(), the new state is taken with no call in between.
  ended <- watched_loop(while (is.na(code)) {
    if (iteration >= maxit) {
      code <- 1L
      message <- messages[["maxit"]]
      break
    }
    decrease <- if (is.null(dir)) NA_real_ else -dir$slope / 2
    k_model <- k
    orthant <- orthant_box(x, pg, penalized)
    level <- rounding_level(f, pg, x)
    # Where the model predicts a decrease that rounding in F can hide, the
    # values cannot judge a step, but the slope can: the step along the
    # memory is taken where F rose by no more than rounding and the slope at
    # its end meets the approximate Wolfe conditions (Hager and Zhang 2005).
    by_slope <- !is.null(dir) && decrease <= 10 * level
    if (by_slope) {
      slope_step(penalized_fn, gr, x, f, pg, dir$d, orthant, lambda, level, ctrl$c2, out)
      fn_calls <- fn_calls + out$evals
      gr_calls <- gr_calls + out$grads
      by_slope <- out$t > 0
      if (by_slope) along_memory <- TRUE
    }
    if (!by_slope) for (attempt in 1:2) {
      along_memory <- !is.null(dir)
      if (!along_memory) dir <- orthant_steepest(pg)
      box_search(penalized_fn, gr, x, f, pg, dir$d, dir$slope, orthant$lower, orthant$upper,
                 NULL, dir$t0, ctrl$c1, ctrl$c2, FALSE, ctrl$max_ls, out)
      fn_calls <- fn_calls + out$evals
      gr_calls <- gr_calls + out$grads
      dir <- NULL
      # Where the model predicted less than rounding can show, a failed
      # search has found the floor: steepest descent would find no more.
      if (out$t > 0 || !along_memory || decrease <= level) break
      cleared <- end_memory(S, Y, k, gamma)
      k <- 0L
      resets <- resets + 1L
    }
    if (out$t == 0) {
      at_floor <- !is.na(decrease) && decrease <= level && k_model > 0L &&
        orthant_secant_decrease(pg, x, S, Y, k_model, gamma) <= 100 * level ||
        flat_search(out, f, level)
      code <- if (at_floor) 0L else 2L
      message <- messages[[if (at_floor) "rounding" else "no_decrease"]]
      break
    }
    iteration <- iteration + 1L
    s <- out$x - x
    y <- out$g - g
    gamma_new <- pair_gamma(s, y, eps)
    if (!is.na(gamma_new)) {
      if (k == m) {
        if (m > 1L) {
          if (shift$in_place) {
            S[, shift$older] <- S[, shift$newer]
            Y[, shift$older] <- Y[, shift$newer]
          } else {
            S <- S[, shift$rotate, drop = FALSE]
            Y <- Y[, shift$rotate, drop = FALSE]
          }
        }
      } else {
        k <- k + 1L
      }
      S[, k] <- s
      Y[, k] <- y
      gamma <- gamma_new
    } else {
      skipped <- skipped + 1L
    }
    f_older <- f_old
    f_old <- f
    x <- out$x
    f <- out$f
    f_smooth <- smooth_last
    g <- out$g
    pg <- pseudo_gradient(x, g, lambda)

    gnorm <- max(abs(pg))
    row <- row + 1L
    if (row > length(tr_value)) {
      grown <- 2L * length(tr_value)
      length(tr_iteration) <- length(tr_value) <- length(tr_grad_norm) <- grown
      length(tr_step) <- length(tr_fn) <- length(tr_gr) <- grown
    }
    tr_iteration[row] <- iteration
    tr_value[row] <- f
    tr_grad_norm[row] <- gnorm
    tr_step[row] <- out$t
    tr_fn[row] <- fn_calls + calls$fn_calls
    tr_gr[row] <- gr_calls
    if (is.na(f_first)) f_first <- f
    if (verbose) trace_line(iteration, f, gnorm, out$t, tr_fn[row], gr_calls)
    if (!is.null(notify) && notify(iteration, x, f, g, out$t, tr_fn[row], gr_calls)) {
      code <- 6L
      message <- messages[["callback"]]
      break
    }

    if (gnorm <= gtol) {
      code <- 0L
      message <- messages[[if (gnorm == 0) "zero_l1" else "gtol_l1"]]
      break
    }
    # A step judged by its slope need not have lowered F.
    if (!by_slope && f_old - f <= ftol * max(abs(f_old), abs(f), 1)) {
      code <- 0L
      message <- messages[[if (ftol > 0) "ftol" else "rounding"]]
      break
    }
    trusted <- dtol > 0 && along_memory && model_held(f_old - f, out$t, decrease)
    if (k > 0L) {
      dir <- orthant_direction(x, pg, S, Y, gamma, k, penalized)
      if (!dir$descent) {
        dir <- NULL
        cleared <- end_memory(S, Y, k, gamma)
        k <- 0L
        resets <- resets + 1L
      } else if (trusted) {
        why <- decrement_stop(dir$whole_slope, f, pg, x, dtol, f_old - f,
                              orthant_secant_decrease(pg, x, S, Y, k, gamma),
                              progress(), f_older - f_old)
        if (!is.null(why)) {
          code <- 0L
          message <- why
        }
      }
    }
  }, watch)
  if (!is.null(ended)) {
    code <- ended
    message <- stop_message(ended)
  }
  # A stop can leave a penalized variable just off 0 where the minimum has
  # it at 0, when the model's steps towards 0 fell far short of it (a crawl
  # under a huge F): see near_zero(). Those are set to 0 where F there is no
  # higher than a few units in its last place above f, the most rounding can
  # add to the decrease the slopes predict; that point is the last iterate.
  if (identical(code, 0L) && k > 0L) {
    # By differences, a component within their rounding says nothing of
    # the slope (see near_zero()): those are tried with the others first,
    # and where F rises beyond rounding, the others alone.
    unresolved <- if (!is.null(calls$steps)) abs(g) <= 8 * eps * abs(f_smooth) / calls$steps
    tried <- list(near_zero(x, g, lambda, S, Y, k, gamma, unresolved))
    if (!is.null(unresolved)) {
      alone <- near_zero(x, g, lambda, S, Y, k, gamma)
      if (!identical(alone, tried[[1L]])) tried[[2L]] <- alone
    }
    for (off in tried) {
      if (!length(off)) next
      x_zero <- x
      x_zero[off] <- 0
      f_zero <- penalized_fn(x_zero)
      fn_calls <- fn_calls + 1L
      tr_fn[row] <- fn_calls + calls$fn_calls
      if (!(is.finite(f_zero) && f_zero <= f + 4 * eps * abs(f))) next
      g_zero <- gr(x_zero)
      if (!(is.double(g_zero) && length(g_zero) == n && is.null(attributes(g_zero)))) {
        g_zero <- gr_value(g_zero, n)
      }
      gr_calls <- gr_calls + 1L
      tr_fn[row] <- fn_calls + calls$fn_calls
      tr_gr[row] <- gr_calls
      if (all(is.finite(g_zero))) {
        x <- x_zero
        f <- f_zero
        f_smooth <- smooth_last
        g <- g_zero
        tr_value[row] <- f
        tr_grad_norm[row] <- max(abs(pseudo_gradient(x, g, lambda)))
      }
      break
    }
  }

  rows <- seq_len(row)
  trace <- trace_frame(tr_iteration[rows], tr_value[rows], tr_grad_norm[rows], tr_step[rows],
                       tr_fn[rows], tr_gr[rows])
  counts <- c("function" = fn_calls + calls$fn_calls, gradient = gr_calls)
  list(x = x, f = f, f_old = f_old, f_first = f_first, g = g,
       f_smooth = f_smooth, counts = counts, iterations = iteration,
       code = code, message = message, skipped = skipped, resets = resets, trace = trace,
       memory = if (k == 0L && !is.null(cleared)) cleared else end_memory(S, Y, k, gamma))
}

# The penalized variables off 0 whose minimum along their own coordinate,
# by the newest secant there (1 / gamma where it has none), lies at 0: the
# pseudo-gradient points towards 0, the secant step along it alone would
# cross 0, and the smooth slope extrapolated to 0 is within the penalty.
# Where the smooth gradient component is `unresolved` (within the rounding
# of differences, as a coefficient's share of a huge F), neither its slope
# nor its secants tell anything, and the pseudo-gradient's pointing towards
# 0 is enough: F at 0 decides.
near_zero <- function(x, g, lambda, S, Y, k, gamma, unresolved = NULL) {
  pg <- pseudo_gradient(x, g, lambda)
  candidates <- which(lambda > 0 & x != 0 & pg * x > 0)
  if (!length(candidates)) return(integer(0))
  secants <- newest_secants(pg[candidates], S[candidates, seq_len(k), drop = FALSE],
                            Y[candidates, seq_len(k), drop = FALSE], k)
  curvature <- secants$y / secants$s
  curvature[!(is.finite(curvature) & curvature > 0)] <- 1 / gamma
  xc <- x[candidates]
  crosses <- abs(xc) * curvature <= abs(pg[candidates]) &
    abs(g[candidates] - curvature * xc) <= lambda[candidates]
  crosses <- !is.na(crosses) & crosses
  if (!is.null(unresolved)) crosses <- crosses | (!is.na(unresolved[candidates]) & unresolved[candidates])
  candidates[crosses]
}

# The pseudo-gradient of f + sum(lambda |x|): g + lambda sign(x) where x is
# not 0; at 0, the one-sided derivative that is negative if either is, else
# 0 (|g| <= lambda: 0 is optimal along that coordinate).
pseudo_gradient <- function(x, g, lambda) {
  pg <- g + lambda * sign(x)
  at_zero <- which(x == 0 & lambda > 0)
  if (length(at_zero)) {
    gz <- g[at_zero]
    lz <- lambda[at_zero]
    # At most one of the two terms is not 0.
    pg[at_zero] <- pmin(gz + lz, 0) + pmax(gz - lz, 0)
  }
  pg
}

# The orthant a step keeps to, as a box: a penalized x_i stays on its own
# side of 0, or at 0 on the side its pseudo-gradient points down to (at 0
# where that is 0); unpenalized variables are free.
orthant_box <- function(x, pg, penalized) {
  side <- sign(x)
  at_zero <- side == 0
  side[at_zero] <- -sign(pg[at_zero])
  n <- length(x)
  lower <- rep_len(-Inf, n)
  upper <- rep_len(Inf, n)
  lower[penalized & side >= 0] <- 0
  upper[penalized & side <= 0] <- 0
  list(lower = lower, upper = upper)
}

# Minus the product on the pseudo-gradient, with the penalized components
# that do not point downhill zeroed; its slope pg'd, and the slope of the
# whole product (the predicted decrease's, see above). The first trial step
# is 1.
#
# A penalized variable at 0 whose pseudo-gradient is 0 is held there by the
# kink as a bound holds a variable in the box: the product is taken over
# the rows of the others (free_product(), with gamma from the newest pair
# on those rows). On a sparse fit these are most of the variables, and the
# change of their gradients along a step, which the step itself cannot
# follow, would otherwise shrink gamma (y'y over every row) and bend the
# product on the variables that move: on a lasso with 10,000 features the
# run takes a third of the evaluations.
orthant_direction <- function(x, pg, S, Y, gamma, k, penalized) {
  n <- length(pg)
  free <- which(!(penalized & x == 0 & pg == 0))
  if (length(free) == n) {
    d <- -.Call(lbfgsCR_2, pg, S, Y, gamma, n, k)
  } else {
    d <- numeric(n)
    d[free] <- -free_product(pg, S, Y, k, free, .Machine$double.eps)
  }
  whole_slope <- sum(pg * d)
  d[penalized & d * pg >= 0] <- 0
  slope <- sum(pg * d)
  list(d = d, slope = slope, whole_slope = whole_slope, t0 = 1,
       descent = is.finite(slope) && slope < 0)
}

# Minus the pseudo-gradient, first tried with a step of unit length.
orthant_steepest <- function(pg) {
  sd <- steepest_descent(pg)
  list(d = sd$d, slope = sd$dphi0, t0 = sd$t0)
}

# The unit step along d, projected onto the orthant, judged by its slope:
# taken where F at its end is at most `level` above f, with a finite
# gradient, and the pseudo-gradient's slope along the step there, phi'(1),
# within c2 phi'(0) <= phi'(1) <= -0.8 phi'(0), the approximate Wolfe
# conditions with delta = 0.1 (for a quadratic, the second is sufficient
# decrease with c1 = 0.1). Writes the outcome into `out` as box_search()
# does.
slope_step <- function(fn, gr, x, f, pg, d, orthant, lambda, level, c2, out) {
  xt <- pmin(pmax(x + d, orthant$lower), orthant$upper)
  step <- xt - x
  slope0 <- sum(pg * step)
  if (!(is.finite(slope0) && slope0 < 0 && all(is.finite(xt)))) {
    return(settle(out, 0, x, f, NULL, FALSE, 0L, 0L))
  }
  ft <- fn(xt)
  if (!(is.finite(ft) && ft <= f + level)) return(settle(out, 0, x, f, NULL, FALSE, 1L, 0L))
  gt <- gr(xt)
  if (!(is.double(gt) && length(gt) == length(x) && is.null(attributes(gt)))) {
    gt <- gr_value(gt, length(x))
  }
  slope1 <- sum(pseudo_gradient(xt, gt, lambda) * step)
  if (is.finite(slope1) && c2 * slope0 <= slope1 && slope1 <= -0.8 * slope0) {
    return(settle(out, 1, xt, ft, gt, TRUE, 1L, 1L))
  }
  settle(out, 0, x, f, NULL, FALSE, 1L, 1L)
}

# secant_decrease() for the orthant-wise step, which holds back variables
# whose direction disagrees with their pseudo-gradient: a variable away
# from 0 that the newest pair did not move takes its secant from the newest
# of the first k pairs that did (see newest_secants(); a soft variable
# beside stiff ones can be held back for many steps while far from its
# minimum), and one still without a secant is given the curvature 1 /
# gamma of the initial matrix where it is held at 0, and leaves an
# unknown (infinite) decrease elsewhere.
orthant_secant_decrease <- function(pg, x, S, Y, k, gamma) {
  s <- S[, k]
  y <- Y[, k]
  away <- which(x != 0 & pg != 0 & (s == 0 | y == 0))
  if (length(away) && k > 1L) {
    secants <- newest_secants(pg[away], S[away, seq_len(k), drop = FALSE],
                              Y[away, seq_len(k), drop = FALSE], k)
    s[away] <- secants$s
    y[away] <- secants$y
  }
  still <- s == 0 & pg != 0
  if (!any(still)) return(secant_decrease(pg, s, y))
  # Away from 0, a variable that no pair has a secant for (its gradient
  # unchanged by every step, as a soft one beside stiff ones by differences)
  # can have any curvature: 1 / gamma, the stiff ones', would leave it
  # nothing to find.
  if (any(still & x != 0)) return(Inf)
  moved <- !still
  secant_decrease(pg[moved], s[moved], y[moved]) + gamma * sum(pg[still]^2) / 2
}
