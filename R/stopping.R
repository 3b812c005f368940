# Stopping rules and pair tests shared by both iterations.

# The decrease of fn that rounding alone can account for near x: a few
# hundred units in the last place of f, and the first-order change that
# rounding each coordinate of x would cause. A quasi-Newton model that
# predicts less than this has nothing left to find. The second term is kept
# small: where f is near 0 at a minimum far from the origin it is the whole
# level, and a point d from a quadratic's minimum has a decrease left of
# d / (2 eps |x|) times it, so that the model must put the point within two
# units in the last place of x (a little more where it underestimates).
rounding_level <- function(f, g, x) {
  eps <- .Machine$double.eps
  moved <- sum(abs(g * x))
  # scaled before they are multiplied where a huge g and x overflow
  if (!is.finite(moved)) return(1e3 * eps * abs(f) + sum(abs(eps * g) * abs(x)))
  1e3 * eps * abs(f) + eps * moved
}

# fn's rounding near x as fn itself shows it: f at x moved by a few units
# in the last place of each coordinate, either way (signs alternating over
# the coordinates), less the change the gradient accounts for, twice the
# larger, as a level (see rounding_level()); and the calls made. A point
# that is not finite is not evaluated. Within bounds a coordinate that a
# move either way would take out of the box stays where it is.
measured_rounding <- function(fn, x, f, g, lower = NULL, upper = NULL) {
  delta <- 8 * .Machine$double.eps * abs(x) * rep_len(c(1, -1), length(x))
  if (!is.null(lower)) delta[!(x - abs(delta) >= lower & x + abs(delta) <= upper)] <- 0
  change <- sum(g * delta)
  level <- 0
  evals <- 0L
  for (side in c(1, -1)) {
    xt <- x + side * delta
    if (!all(is.finite(xt)) || !is.finite(change)) break
    ft <- fn(xt)
    if (!(is.double(ft) && length(ft) == 1L && is.null(attributes(ft)))) ft <- fn_value(ft)
    evals <- evals + 1L
    if (!is.finite(ft)) break
    level <- max(level, 2 * abs(ft - f - side * change))
  }
  list(level = level, evals = evals)
}

# The newest pair's s and y over the first k stored pairs, where a
# coordinate that it did not move, or whose gradient it did not change,
# takes its secant from the newest pair that has one there: near a minimum
# the steps become too short to move every coordinate (a soft one beside
# stiff ones keeps the secant of the last step that moved it).
newest_secants <- function(g, S, Y, k) {
  s <- S[, k]
  y <- Y[, k]
  missing <- which(g != 0 & (s == 0 | y == 0))
  j <- k - 1L
  while (length(missing) && j >= 1L) {
    s[missing] <- S[missing, j]
    y[missing] <- Y[missing, j]
    missing <- missing[s[missing] == 0 | y[missing] == 0]
    j <- j - 1L
  }
  list(s = s, y = y)
}

# secant_decrease() over those secants: infinite only where no pair has one
# for a coordinate with a gradient.
memory_secant_decrease <- function(g, S, Y, k) {
  secants <- newest_secants(g, S, Y, k)
  secant_decrease(g, secants$s, secants$y)
}

# The decrease those secants leave along each coordinate alone,
# g_i^2 |s_i / y_i| / 2: infinite where no pair has a secant for a
# coordinate with a gradient, 0 where the gradient is 0.
secant_shares <- function(g, S, Y, k) {
  secants <- newest_secants(g, S, Y, k)
  left <- g * (g * abs(secants$s / secants$y)) / 2
  left[is.na(left)] <- Inf
  left[g == 0] <- 0
  left
}

# The pairs' gradient changes Y with each component that the rounding of
# a gradient by differences could account for set to 0, so that secant
# tests take none from it: a step of a few units in the last place of a
# coordinate changes its component of such a gradient by rounding alone, of
# either sign, and a secant from it would be made up. The rounding is that
# of f over the shorter of the steps the last two gradients were taken
# with.
rounding_changes <- function(Y, f, steps) {
  if (is.null(steps)) return(Y)
  Y[which(abs(Y) <= 8 * .Machine$double.eps * abs(f) / steps)] <- 0
  Y
}

# Steepest descent with a first step of unit length: -g with a step of
# 1 / |g|, or, where the squares of g overflow or underflow, -g / |g| with a
# step of 1. Returns the direction, its slope and the first step. Where x
# is given and so large that a unit step would not move it (beyond 1e15 or
# so), the first step is 4 eps max |x_i| long instead: a trial that leaves
# x as it is shows nothing, and was taken for a search that saw only
# rounding (far out on a function with no minimum).
steepest_descent <- function(g, x = NULL) {
  d <- -g
  dphi0 <- sum(g * d)
  unit <- if (is.null(x)) 1 else max(1, 4 * .Machine$double.eps * max(abs(x)))
  t0 <- unit / sqrt(sum(g^2))
  if (!(is.finite(dphi0) && is.finite(t0) && t0 > 0)) {
    u <- g / max(abs(g))
    d <- -u / sqrt(sum(u^2))
    dphi0 <- sum(g * d)
    t0 <- unit
  }
  list(d = d, dphi0 = dphi0, t0 = t0)
}

messages <- c(
  gtol = "the gradient is within 'gtol'",
  gtol_box = "the gradient of the free variables is within 'gtol'",
  zero = "the gradient is zero",
  zero_box = "the gradient of the free variables is zero",
  gtol_l1 = "the pseudo-gradient is within 'gtol'",
  zero_l1 = "the pseudo-gradient is zero",
  ftol = "the relative reduction of 'fn' is within 'ftol'",
  dtol = "the decrease the quasi-Newton model predicts is within 'dtol' of 'fn'",
  dtol_progress = paste("the decrease the quasi-Newton model predicts is within 'dtol'",
                        "of the decrease achieved"),
  rounding = "the decrease the quasi-Newton model predicts is below the rounding level of 'fn'",
  maxit = "the iteration limit 'maxit' was reached",
  wolfe = paste("the line search could not meet the strong Wolfe conditions;",
                "the best point found is kept"),
  no_decrease = "the line search found no step with sufficient decrease",
  narrow = paste("'fn' changes over far less than the differences' steps at 'par',",
                 "where its slope is not known"),
  start = "the gradient at 'par' is not finite",
  maxfeval = "the evaluation limit 'maxfeval' was reached",
  maxtime = "the time limit 'maxtime' was reached",
  callback = "the callback asked to stop",
  interrupted = "interrupted"
)

# The codes of the runs ended from outside the iteration.
stop_codes <- c(maxfeval = 4L, maxtime = 5L, callback = 6L, interrupted = 7L)

stop_message <- function(code) messages[[names(stop_codes)[stop_codes == code]]]

# The message of the stopping test that holds at a new iterate, NULL where
# none does. The model's predicted decrease -dphi0 / 2 must be within dtol
# relative to |f|, or to the decrease achieved since the start
# (`progress`, where |f| is at most dtol^(2/3) times that), or below the
# rounding level. A limited memory can
# underestimate the inverse curvature along directions it has not explored
# (on a badly scaled problem, by orders of magnitude), so each is confirmed
# by measures that do not rest on its product: the decrease that the
# newest pair's own secants predict coordinate by coordinate (`second`, see
# secant_decrease()) within a hundred times the same bound; the relative
# gradient |g_i x_i| at most 100 sqrt(dtol) times |f| for the first and
# times the decrease achieved for the second, whose reductions must also
# have died away (see settled()); the reduction the
# last step brought below the rounding level for the third.
decrement_stop <- function(dphi0, f, g, x, dtol, reduction, second, progress,
                           previous = NA_real_) {
  if (dtol <= 0) return(NULL)
  decrease <- -dphi0 / 2
  bound <- dtol * abs(f)
  if (decrease <= bound && second <= 100 * bound &&
      max(abs(g * x)) <= 100 * sqrt(dtol) * abs(f)) {
    return(messages[["dtol"]])
  }
  # Only where the value left is small beside the decrease achieved, as
  # near a minimum of value 0; a value far from 0 may be a plateau or a
  # saddle, which the positive definite model cannot see. A decrease
  # achieved that overflows (from a start near the largest doubles) bounds
  # nothing.
  bound <- dtol * progress
  if (is.finite(progress) && abs(f) <= dtol^(2 / 3) * progress && decrease <= bound &&
      second <= 100 * bound && settled(reduction, previous, bound) &&
      max(abs(g * x)) <= 100 * sqrt(dtol) * progress) {
    return(messages[["dtol_progress"]])
  }
  level <- rounding_level(f, g, x)
  if (decrease <= level && reduction <= level && second <= 100 * level) {
    return(messages[["rounding"]])
  }
  NULL
}

# Whether a failed search ends the run as decrement_stop()'s second test
# would have: the value left small beside the decrease achieved, as near a
# minimum of value 0, where neither the model's predicted decrease
# (`decrease`) nor what the searches found below f (`gain`) nor the newest
# secants' prediction shows more than dtol of that decrease, and no
# relative gradient more than that test allows. Near a minimum of value 0
# a gradient that cancels in its terms (a logistic fit all but separated,
# whose 1 - p rounds to 0) is off by more than it is large, and every
# search fails there, though fn keeps its accuracy.
small_value_stop <- function(f, gain, g, x, decrease, S, Y, k, dtol, progress) {
  bound <- dtol * progress
  dtol > 0 && k > 0L && is.finite(progress) && !is.na(decrease) &&
    abs(f) <= dtol^(2 / 3) * progress && decrease <= bound && gain <= bound &&
    isTRUE(memory_secant_decrease(g, S, Y, k) <= 100 * bound) &&
    max(abs(g * x)) <= 100 * sqrt(dtol) * progress
}

# The decrease achieved, which the tests relative to it count from the
# start's value, f_start. A start far above where the run's first step
# took it (fn huge there) makes any value small beside that decrease, one
# near a minimum of -56 as well as one near a minimum of 0: where f is not
# small beside the decrease since the first iterate (f_first, NA before
# it) as well, that decrease, which turns those tests off.
achieved <- function(f, f_start, f_first, dtol) {
  progress <- f_start - f
  if (!is.na(f_first) && !isTRUE(abs(f) <= dtol^(2 / 3) * (f_first - f))) {
    progress <- min(progress, f_first - f)
  }
  progress
}

# The largest predicted decrease decrement_stop()'s tests accept, for the
# gradient alone: dtol times |f|, or times the decrease achieved where f is
# small beside it.
dtol_bound <- function(f, dtol, progress) {
  usable <- is.finite(progress) && isTRUE(abs(f) <= dtol^(2 / 3) * progress)
  dtol * if (usable) max(abs(f), progress) else abs(f)
}

# Whether a predicted decrease is small enough for any of decrement_stop()'s
# tests, which most iterations are far from: a cheap guard in front of them.
could_stop <- function(decrease, f, g, x, dtol, progress) {
  decrease <= dtol * max(abs(f), progress) || decrease <= rounding_level(f, g, x)
}

# Whether the reductions fn has been making have died away: the last within
# the bound, or within a hundred times it and a tenth of the one before
# (`previous`), as at the end of a fast convergence. A slow crawl, whose
# every step reduces fn by about as much as the last, over many more steps
# than the model foresees, is not settled until its steps bring no more than
# the bound.
settled <- function(reduction, previous, bound) {
  reduction <= bound || reduction <= 100 * bound && isTRUE(reduction <= 0.1 * previous)
}

# The parts of g along the directions that the stored gradient changes Y
# (k of them, of at most m) all but leave out: the left singular vectors of
# Y whose singular values are below a ten-thousandth of the largest. There
# the pairs know the curvature through rounding alone, and the model's can
# be off by orders of magnitude. Where the parameters are more than the
# pairs the memory can hold, every direction outside the pairs' span is
# left out as well, and nothing tells a soft one among them: that part
# only where asked for (`beyond`), else NULL; where they are no more than
# m but the pairs are fewer than the parameters (after a reset), the
# directions outside their span are left out too. A list: the part along
# all of them first, then, where the parameters are no more than m and
# several directions are left out, the part along each alone, the least
# singular value first (a stiff direction that the pairs left out as well
# can dwarf a soft one), the span's complement before them. NULL where no
# direction is left out or g has no part along them.
unexplored_gradient <- function(g, Y, k, m, beyond = FALSE) {
  n <- length(g)
  if (k < 1L || n == 0L || n > m && !beyond) return(NULL)
  Y <- Y[, seq_len(k), drop = FALSE]
  if (!all(is.finite(Y))) return(NULL)
  sv <- svd(Y, nv = 0L)
  left_out <- sv$d < 1e-4 * sv$d[[1L]]
  outside <- NULL
  if (n > m) {
    U <- sv$u[, !left_out, drop = FALSE]
    whole <- g - drop(U %*% crossprod(U, g))
  } else {
    if (k < n) outside <- g - drop(sv$u %*% crossprod(sv$u, g))
    if (!any(left_out) && is.null(outside)) return(NULL)
    U <- sv$u[, left_out, drop = FALSE]
    whole <- drop(U %*% crossprod(U, g))
    if (!is.null(outside)) whole <- whole + outside
  }
  parts <- list(whole)
  if (n <= m && sum(left_out) + (k < n) > 1L) {
    if (!is.null(outside)) parts[[2L]] <- outside
    for (j in rev(which(left_out))) parts[[length(parts) + 1L]] <- sv$u[, j] * sum(sv$u[, j] * g)
  }
  parts <- Filter(function(r) all(is.finite(r)) && any(r != 0), parts)
  if (length(parts)) parts
}

# With gradients by differences, the parts of g along the directions that
# the stored gradient changes Y show a hundredth of their largest singular
# value or less (the least first): a step along a soft direction changes
# the gradient by little more than the differences' error, which gives Y a
# part of that size along directions no step crossed, so that the
# threshold of unexplored_gradient() can take them for explored. NULL
# where there is none.
faint_gradient <- function(g, Y, k) {
  Y <- Y[, seq_len(k), drop = FALSE]
  if (length(g) == 0L || !all(is.finite(Y))) return(NULL)
  sv <- svd(Y, nv = 0L)
  parts <- lapply(rev(which(sv$d <= 1e-2 * sv$d[[1L]])),
                  function(j) sv$u[, j] * sum(sv$u[, j] * g))
  parts <- Filter(function(r) all(is.finite(r)) && any(r != 0), parts)
  if (length(parts)) parts
}

# The decrease left along each coordinate if its curvature were the newest
# pair's secant y_i / s_i there: sum of g_i^2 |s_i / y_i| / 2, infinite
# where a coordinate with a gradient has no secant (it did not move, or its
# gradient did not change). Crude where coordinates are coupled, but blind
# in no direction, as the product can be.
secant_decrease <- function(g, s, y) {
  # Nothing is known of what a value that is not finite leaves to find.
  if (!all(is.finite(g)) || !all(is.finite(s)) || !all(is.finite(y))) return(Inf)
  moving <- g != 0
  if (!any(moving)) return(0)
  s <- s[moving]
  y <- y[moving]
  if (any(s == 0 | y == 0)) return(Inf)
  g <- g[moving]
  sum(g * (g * abs(s / y))) / 2
}

# The secant step of a pair on each coordinate, -g_i |s_i / y_i|, on the
# components `keep` (0 where the pair shows no curvature), held at the
# bounds it would leave; with its slope, or NULL where it is no descent. It
# needs no scale beyond the pair's own, where a badly scaled problem defeats
# both the memory's direction and steepest descent.
secant_direction <- function(g, s, y, keep = TRUE, x = NULL, lower = NULL, upper = NULL) {
  ratio <- abs(s / y)
  ratio[!is.finite(ratio)] <- 0
  d <- numeric(length(g))
  d[keep] <- -(g * ratio)[keep]
  if (!is.null(x)) d[(x <= lower & d < 0) | (x >= upper & d > 0)] <- 0
  slope <- sum(g * d)
  if (is.finite(slope) && slope < 0) list(d = d, slope = slope)
}

# Whether the quadratic model behind a step along the memory predicted the
# reduction it brought: for a step t along d with predicted decrease
# `decrease` = -g'd / 2 to the model's minimum, the model's reduction is
# 2 t (1 - t / 2) `decrease`. Where H underestimates the curvature's
# inverse along g, as it does on a badly scaled problem, the actual
# reduction is near twice that, and the decrease the model predicts from
# here cannot be trusted either. A step of less than a tenth of the
# model's own is no test of it: over so short a step any smooth function
# follows its slope, and with gradients by differences the secants of such a
# step are mostly the differences' noise.
model_held <- function(reduction, t, decrease) {
  !is.na(decrease) && t >= 0.1 && reduction <= 1.25 * 2 * t * (1 - t / 2) * decrease
}

# With gradients by differences, the decrease the model would predict from
# the differences' own error alone: that error estimated as the change of
# the gradient when the steps are halved (truncation and rounding both),
# put through the same model, with a factor of 4 to spare. Asked only when
# both searches have failed; returns the level, whether the error is
# truncation, and the gradients it cost.
#
# Only rounding makes a floor: truncation error, which falls fourfold as
# the steps halve, smaller steps would remove (a parscale far from the
# parameters' sizes makes the steps too long). Where a second halving
# changes the gradient, by the model's measure, by less than a quarter of
# what the first did, the error is mostly truncation (`truncation`), which
# the iteration takes for no floor, unless the decrease the model predicts
# from the gradient extrapolated from the two halvings (Richardson;
# `extrapolated`, and that decrease `hidden`) is below what the stopping
# tests accept; it goes on with the steps shortened, from the gradient
# they gave at a quarter of their length (`quarter`).
#
# Nor is an error that is neither truncation nor rounding: f's rounding
# error, at most `level` (see rounding_level()), changes a central quotient
# over the halved steps by at most about 1.5 level / step, and a change far
# beyond it that does not fall as the steps halve (`rounding` and
# `truncation` both FALSE) is the quotients straddling a kink of fn, where
# the gradient says nothing of the descent left.
difference_level <- function(gr, x, g, S, Y, gamma, k, d0 = NULL, calls = NULL, level = Inf) {
  n <- length(x)
  model <- function(v) sum(v * model_product(v, S, Y, gamma, n, k, d0)) / 2
  half <- gr(x, 0.5)
  e <- half - g
  if (!all(is.finite(e))) {
    return(list(level = Inf, truncation = FALSE, rounding = FALSE, grads = 1L))
  }
  rounding <- isTRUE(all(abs(e) * calls$last_steps <= 2 * level))
  quarter <- gr(x, 0.25)
  e_next <- quarter - half
  truncation <- all(is.finite(e_next)) && model(e_next) < model(e) / 4
  extrapolated <- quarter + e_next / 3
  list(level = 4 * model(e), truncation = truncation, rounding = rounding,
       hidden = model(extrapolated), extrapolated = extrapolated, quarter = quarter,
       grads = 2L)
}

# With differences, whether fn changes along a coordinate over far less
# than its step. Where f at x + h e_i and x - h e_i, summed, is off twice f
# at x by a sizeable share of what the run has achieved (`scale`), which a
# curvature over so short a step seldom gives, f at x +- h e_i / 2 tells
# (for the five coordinates that lead, two calls each): a smooth fn changes
# about a quarter as much there, one with a kink at x at most half as much,
# and a well (or a bump) narrower than about a third of the step as much,
# however deep it is; the quotients over the step then say nothing of the
# slope at x, which can be as steep as the well. `sums` and `h` are the
# sums and steps of the central quotients of the gradient at x.
narrow_feature <- function(fn, x, f, sums, h, scale, level) {
  change <- sums - 2 * f
  size <- abs(change)
  look <- which(!is.na(size) & size > max(1e-4 * scale, 100 * level))
  look <- look[order(-size[look])][seq_len(min(length(look), 5L))]
  for (i in look) {
    xi <- x[[i]]
    x[[i]] <- xi + h[[i]] / 2
    up <- fn(x)
    x[[i]] <- xi - h[[i]] / 2
    down <- fn(x)
    x[[i]] <- xi
    half <- (up + down - 2 * f) / change[[i]]
    if (isTRUE(half > 0.6)) return(TRUE)
  }
  FALSE
}

# narrow_feature() asked of the gradient at x that the differences last
# gave (`calls` is the objective's state): NULL where fn shows no such
# change; else the steps are a quarter as long from here on (down to a
# 64th), and the result holds the gradient they give at x (`g`, NULL at
# the shortest or where it is not finite) and the gradients it cost.
# Where that gradient is still one a stopping test accepts (`within`), as
# the quotients of a well's smooth surroundings, symmetric about x, can
# be, the steps are shortened again.
shorter_steps <- function(calls, gr, x, f, scale, level, within = NULL) {
  if (!(identical(calls$sums_at, x) &&
        narrow_feature(calls$f_counted, x, f, calls$sums, calls$last_steps, scale, level))) {
    return(NULL)
  }
  grads <- 0L
  repeat {
    if (!isTRUE(calls$step_factor > 1 / 64)) return(list(g = NULL, grads = grads))
    calls$step_factor <- calls$step_factor / 4
    g <- finite_gradient(gr, x)
    grads <- grads + 1L
    if (is.null(g) || is.null(within) || !within(g)) return(list(g = g, grads = grads))
  }
}

# difference_level()'s tests for the box, where the model is the free
# variables' own, on the components `keep`: whether the error is mostly
# truncation (`truncation`): a second halving of the steps changes the
# gradient by less than half as much as the first did, and the gradient
# extrapolated from the two halvings (Richardson; `extrapolated`, 0 outside
# `keep`) has a component beyond the error left in it, so that a descent
# may hide behind that error (`quarter` is the gradient with the steps
# shortened twice). The error left is twice the second change, or, where
# that is less, twice the second change's distance from a quarter of the
# first: quotients whose error falls fourfold as the steps halve, as a
# smooth fn's do once the steps are short enough, leave little beside the
# extrapolated gradient, which can then be far below the second change and
# still be what fn's slope is. Plus rounding either way. And which
# components are within their own
# error (`noisy`): no more than twice the change the first halving brought,
# or than the rounding of f, at its size `f`, over the step as the box lets
# it be taken, which halving does not show where the box is narrower than
# the step.
difference_noise <- function(gr, x, g, keep, f, lower, upper, typical) {
  half <- gr(x, 0.5)
  quarter <- gr(x, 0.25)
  e <- (half - g)[keep]
  e_next <- (quarter - half)[keep]
  step <- pmin(difference_steps(x, typical), pmax(upper - x, x - lower))[keep]
  rounding <- 8 * .Machine$double.eps * abs(f) / step
  within <- abs(g[keep]) <= 2 * abs(e) + rounding
  noisy <- logical(length(x))
  noisy[keep] <- !is.na(within) & within
  extrapolated <- numeric(length(x))
  extrapolated[keep] <- quarter[keep] + e_next / 3
  left <- 2 * pmin(abs(e_next), abs(e_next - e / 4)) + 4 * rounding
  hidden <- any(abs(extrapolated[keep]) > left)
  # Squares taken relative to the largest component, where they could
  # overflow.
  size <- max(abs(c(e, e_next)), 0)
  finite <- is.finite(size) && size > 0
  if (finite) {
    e <- e / size
    e_next <- e_next / size
  }
  list(truncation = finite && sum(e_next^2) < sum(e^2) / 4 && isTRUE(hidden), noisy = noisy,
       extrapolated = extrapolated, half = half, quarter = quarter, rounding = rounding)
}

# Steepest descent on the components of g_part in the parameters'
# relative sizes, -g_i max(|x_i|, t_i)^2 (t_i the typical size), taken on g
# relative to its largest component, whose squares can overflow; with its
# slope and a first step that moves each by at most a thousandth of its
# size. NULL where it is no descent direction.
relative_size_direction <- function(g_part, x, typical) {
  size <- pmax(abs(x), typical)
  u <- g_part / max(abs(g_part))
  d <- -u * size^2
  slope <- sum(g_part * d)
  if (!(is.finite(slope) && slope < 0)) return(NULL)
  list(d = d, slope = slope, t0 = 1e-3 / max(abs(u) * size))
}

# Whether a failed steepest descent search saw nothing but rounding: the
# parabola through f at the start, with the slope there, and the first
# trial's value has its minimum less than the rounding level below f. A
# wrong gradient or a kink puts the first trial well above the slope's
# line, and gives a far larger decrease to that parabola. Or the decrease
# the slope predicts at the shortest trial that rose clearly above f, where
# the rise shows a curvature (`rise_linear`, see rise_bound()), is below
# the rounding level. The second serves where the first trial lies far
# beyond a curvature that grows towards x (a rate near 0), which the
# parabola takes for a mild one.
flat_search <- function(out, f, level) {
  if (isTRUE(out$rise_linear <= level)) return(TRUE)
  if (curved_flat(out$rises, level)) return(TRUE)
  curvature <- out$first_f - f + out$first_linear
  if (!(is.finite(curvature) && curvature > 0)) return(FALSE)
  decrease <- out$first_linear^2 / (4 * curvature)
  # Near the largest doubles both the square and 4 times the curvature can
  # overflow: the same quotient, taken without either.
  if (is.nan(decrease)) decrease <- out$first_linear * (out$first_linear / curvature) / 4
  isTRUE(decrease <= level)
}

# The same parabola through the shortest trial whose rise is beyond four
# times the rounding level, where the rise from there to the next such
# trial grows at least as the 1.8th power of the step (a curvature, not a
# kink, whose rise grows as the step): with gr's own slope (`rises`, see
# wolfe_search()), where the first trial lies so far out that fn is far
# from quadratic there (a logistic fit on raw covariates, whose rise grows
# more slowly than the square out there and makes that parabola's decrease
# ten times the true one), and the shorter trials that rose by no more
# than rounding say nothing.
curved_flat <- function(rises, level) {
  if (is.null(rises)) return(FALSE)
  clear <- rises$rise > 4 * level & rises$linear > 0
  if (sum(clear) < 2L) return(FALSE)
  linear <- rises$linear[clear]
  rise <- rises$rise[clear]
  order_of <- order(linear)
  i <- order_of[1L]
  j <- order_of[2L]
  wider <- linear[j] / linear[i]
  isTRUE(wider > 1 && rise[j] / rise[i] >= wider^1.8 &&
           linear[i] * (linear[i] / (rise[i] + linear[i])) / 4 <= level)
}

# The error of a gradient by forward differences at x, whose steps are
# sqrt(eps) max(|x_i|, t_i): rounding, 2 eps |f| / h_i, and truncation,
# h_i c_i / 2, with c_i the curvature the newest step's secant y_i / s_i
# shows (0 where it shows none). Once this is more than a hundredth of the
# gradient, the iteration takes central differences (Dennis and Schnabel
# 1983, section 5.6).
forward_error <- function(f, x, typical, s, y) {
  h <- sqrt(.Machine$double.eps) * pmax(abs(x), typical)
  curvature <- abs(y / s)
  curvature[!is.finite(curvature)] <- 0
  sqrt(sum((2 * .Machine$double.eps * abs(f) / h + h * curvature / 2)^2))
}

# gamma = s'y / y'y of a new pair, or NA where s and y are orthogonal to
# working precision (s'y <= eps |s| |y|), a test that does not depend on
# the scale of fn, or where gamma is not finite; where y'y overflows, or
# underflows below the normal numbers (a fit whose fn has fallen towards
# 0 by hundreds of orders, where y'y would come out 0 and gamma Inf),
# both come from y / max|y|.
pair_gamma <- function(s, y, eps) {
  sy <- sum(s * y)
  yy <- sum(y^2)
  y_scale <- 1
  if (!(is.finite(yy) && yy >= .Machine$double.xmin) && is.finite(y_max <- max(abs(y))) &&
      y_max > 0) {
    y_scale <- y_max
    sy <- sum(s * (y / y_max))
    yy <- sum((y / y_max)^2)
  }
  accept <- sy > eps * sqrt(sum(s^2)) * sqrt(yy)
  gamma <- if (!is.na(accept) && accept) sy / yy / y_scale else NA_real_
  if (is.finite(gamma)) gamma else NA_real_
}
