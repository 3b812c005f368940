# fn and gr as the iteration sees them, as optim() does it: on x = par /
# parscale, the value divided by fnscale; with no gr, the gradient by
# differences of fn. fn and gr take one argument here: the front end has
# already bound the user's `...` to them, so nothing the user passes can be
# taken for a setting. Where nothing is to be scaled, the iteration calls fn
# and gr themselves, saving a call each. The iteration counts its calls and
# checks what comes back (see fn_value() and gr_value()); the calls of fn
# that the differences cost are counted in `calls$fn_calls`.
#
# Every call of the user's functions is written fn(...) or gr(...), so that
# an error they raise names them.
scaled_objective <- function(fn, gr, n, parscale, fnscale, lower, upper, typical) {
  scale_par <- any(parscale != 1)
  scale_fn <- fnscale != 1
  # On the internal scale the box is [lower, upper] / parscale; back on the
  # user's, rounding must not take a point outside [lower, upper], and a
  # variable on a bound of the scaled box is on the user's bound, which
  # x * parscale can miss by a unit in the last place.
  bounded <- any(is.finite(lower)) || any(is.finite(upper))
  # Shared with the user's bounds where parscale leaves them unchanged.
  box_lower <- if (scale_par) lower / parscale else lower
  box_upper <- if (scale_par) upper / parscale else upper
  user_scale <- function(x) {
    if (!bounded) return(if (scale_par) x * parscale else x)
    p <- x * parscale
    p <- pmin(pmax(p, lower), upper)
    at_lower <- x <= box_lower
    at_upper <- x >= box_upper
    p[at_lower] <- lower[at_lower]
    p[at_upper] <- upper[at_upper]
    p
  }
  direct <- !scale_par && !scale_fn
  calls <- environment()
  fn_calls <- 0L
  f_scaled <- if (direct) fn else function(x) {
    par <- if (scale_par) user_scale(x) else x
    v <- fn(par)
    if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
    if (scale_fn) v / fnscale else v
  }
  f_counted <- function(x) {
    fn_calls <<- fn_calls + 1L
    v <- if (direct) fn(x) else f_scaled(x)
    if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
    v
  }
  # Forward differences where the iteration asks for them (`forward`, see
  # lbfgs_iterate()): they need f at x, which the line search has just
  # computed there, so the last value it asked for is kept.
  forward <- FALSE
  # Scales the central steps for the rest of a run where they proved too
  # long for the problem (see lbfgs_iterate_box()).
  step_factor <- 1
  # Whether a parameter far below its typical size is also stepped by its
  # own size (see difference_gradient()): under a parscale always, else
  # from where steps set by the start's sizes proved too long for a
  # parameter that fell far below them (see lbfgs_iterate()).
  sized <- scale_par
  # Whether a slope of exactly 0 is looked into (see difference_gradient());
  # not for the Hessian, whose columns need the same steps at both points.
  resolve <- TRUE
  # Where along its coordinate each component of the last gradient by
  # central-step differences is in effect taken (see difference_gradient()).
  offset <- NULL
  # and the shorter of the steps of the last two such gradients, which a
  # pair's gradient change came from (see rounding_changes())
  steps <- last_steps <- NULL
  # and f at both points of each of its central quotients, summed, with the
  # x it was taken at (see narrow_feature())
  sums <- sums_at <- NULL
  last_x <- NULL
  last_f <- NA_real_
  f_line <- function(x) {
    v <- if (direct) fn(x) else f_scaled(x)
    last_x <<- x
    last_f <<- v
    v
  }
  g_scaled <- if (is.null(gr)) {
    function(x, shrink = 1) {
      if (forward && shrink == 1) {
        fx <- if (identical(x, last_x)) fn_value(last_f) else f_counted(x)
        forward_gradient(f_counted, x, fx, box_lower, box_upper, typical)
      } else {
        g <- difference_gradient(f_counted, x, box_lower, box_upper, typical,
                                 shrink * step_factor, sized, resolve)
        offset <<- attr(g, "offset")
        sums <<- attr(g, "sums")
        sums_at <<- x
        taken <- attr(g, "steps")
        steps <<- if (is.null(last_steps)) taken else pmin(taken, last_steps)
        last_steps <<- taken
        attributes(g) <- NULL
        g
      }
    }
  } else if (direct) {
    gr
  } else {
    function(x) {
      par <- if (scale_par) user_scale(x) else x
      v <- gr(par)
      if (!(is.double(v) && length(v) == n && is.null(attributes(v)))) v <- gr_value(v, n)
      if (scale_par) v <- v * parscale
      if (scale_fn) v / fnscale else v
    }
  }
  list(f = if (is.null(gr)) f_line else f_scaled, g = g_scaled, calls = calls,
       user_scale = user_scale,
       lower = box_lower, upper = box_upper, differences = is.null(gr))
}

# What the objective keeps of the last gradient by central-step
# differences (see scaled_objective()): taken from `calls` as a list, or,
# given `state`, put back, so that a gradient taken only to test the
# quotients leaves the run as it found it.
quotient_state <- function(calls, state = NULL) {
  fields <- c("offset", "steps", "last_steps", "sums", "sums_at")
  if (is.null(state)) return(mget(fields, envir = calls))
  for (field in fields) assign(field, state[[field]], envir = calls)
  invisible(NULL)
}

# fn and gr at the start, where fn must give a finite value; called as
# fn(x) and gr(x), so that an error they raise names them.
start_value <- function(fn, x, fnscale) {
  f <- fn_value(fn(x))
  if (!is.finite(f)) {
    stop(sprintf("'fn' must return one finite number at 'par', not %s", format(f * fnscale)),
         call. = FALSE)
  }
  f
}

start_gradient <- function(gr, x, n) gr_value(gr(x), n)

# What fn returned, as one plain double, or an error that says what came.
# A missing value (logical NA included) passes as the signal it is.
fn_value <- function(v) {
  if ((is.numeric(v) || (is.logical(v) && all(is.na(v)))) && length(v) == 1L) {
    return(as.double(v))
  }
  stop(sprintf("'fn' must return one number (a numeric vector of length 1), not %s",
               describe_value(v)), call. = FALSE)
}

gr_value <- function(v, n) {
  if (is.numeric(v) && length(v) == n) return(as.double(v))
  stop(sprintf("'gr' must return a numeric vector of length %d, not %s",
               n, describe_value(v)), call. = FALSE)
}

describe_value <- function(v) {
  if (is.null(v)) return("NULL")
  sprintf("%s of length %d", describe(v), length(v))
}

# Steps of the difference quotients: the cube root of the machine epsilon,
# which balances truncation against rounding for central differences,
# relative to each coordinate, and never below that fraction of its
# typical size (1 on the scale parscale sets; without parscale, its size at
# the start where that is below 1 and not 0: a rate started at 1e-7 is not
# stepped by 6e-6).
difference_steps <- function(x, typical = 1) {
  .Machine$double.eps^(1 / 3) * pmax(abs(x), typical)
}

# The typical sizes of the parameters, from the start.
typical_sizes <- function(x) {
  size <- abs(x)
  # pmin(size, 1), without its cost on a short run; 1 for a parameter at 0
  size[size > 1 | size == 0] <- 1
  size
}

# Where the box lets both x + h and x - h in (and both are finite), NA: the
# central quotient applies. Else the point of the one-sided quotient: x + h
# or x - h where one of them fits, otherwise a step towards the farther
# bound, at most h; that point is clamped into the box, since x plus the
# room to a bound can round past it. A fixed variable gets x itself.
one_sided_point <- function(x, h, lower, upper) {
  up <- x + h
  down <- x - h
  up_ok <- is.finite(up) && up <= upper
  down_ok <- is.finite(down) && down >= lower
  if (up_ok && down_ok) return(NA_real_)
  if (up_ok) return(up)
  if (down_ok) return(down)
  room_up <- min(upper - x, h)
  room_down <- min(x - lower, h)
  p <- if (room_up >= room_down) x + room_up else x - room_down
  if (!is.finite(p)) p <- x - room_down
  min(max(p, lower), upper)
}

# The gradient by differences of fn at x: central quotients (f(x + h e_i) -
# f(x - h e_i)) / (2 h), with the distance between the two points as it is
# in floating point, where the box allows; one-sided ones inside the box
# elsewhere, which cost one evaluation at x for the whole gradient, and are
# of second order where the box holds a second point beyond the first (one
# more evaluation); 0 for a fixed variable. `shrink` scales the steps;
# `resolve` looks into a slope of exactly 0 (see below).
# Attribute "offset" holds, for each component, how far along its own
# coordinate from x it is in effect taken (see one_sided_slope()), and
# "steps" the step each was taken with, and "sums" f(x + h e_i) + f(x - h e_i)
# for the components taken centrally over those steps (NA for the others).
difference_gradient <- function(fn, x, lower, upper, typical, shrink = 1, sized = FALSE,
                                resolve = TRUE) {
  h <- difference_steps(x, typical) * shrink
  g <- offset <- numeric(length(x))
  sums <- rep_len(NA_real_, length(x))
  steps <- h
  fx <- NULL
  # The slope along coordinate i over a step h: central where the box
  # allows, else one-sided, where along the coordinate it is in effect taken
  # in attribute "offset" and the size of f it is rounded at in "level";
  # NULL where the box leaves no room.
  slope_over <- function(i, h) {
    xi <- x[[i]]
    near <- one_sided_point(xi, h, lower[[i]], upper[[i]])
    if (is.na(near)) {
      slope <- central_slope(fn, x, i, h)
      return(structure(c(slope), offset = 0, level = attr(slope, "f"), step = h))
    }
    if (near == xi) return(NULL)
    if (is.null(fx)) fx <<- fn(x)
    slope <- one_sided_slope(fn, x, i, near, lower[[i]], upper[[i]], fx)
    structure(c(slope), offset = attr(slope, "offset"), level = abs(fx), step = abs(near - xi))
  }
  rounding_over <- function(slope, h) 8 * .Machine$double.eps * attr(slope, "level") / h
  for (i in seq_along(x)) {
    xi <- x[[i]]
    p <- one_sided_point(xi, h[[i]], lower[[i]], upper[[i]])
    if (!is.na(p) && p == xi) next
    if (is.na(p)) {
      slope <- central_slope(fn, x, i, h[[i]])
      g[[i]] <- slope
      sums[[i]] <- attr(slope, "sum")
      # fn the same at both points: a parameter stepped by its size at the
      # start, far below 1, whose term changes f by less than its rounding
      # over that step (an additive parameter started near 0 beside a large
      # f). A slope of exactly 0 would stand for a minimum there; the step
      # of a parameter of size 1, where the box holds it, says whether it is
      # one.
      long <- .Machine$double.eps^(1 / 3) * max(abs(xi), 1) * shrink
      if (resolve && isTRUE(g[[i]] == 0) && long > h[[i]] &&
          is.na(one_sided_point(xi, long, lower[[i]], upper[[i]]))) {
        if (is.null(fx)) fx <- fn(x)
        slope <- unresolved_slope(fn, x, i, long, fx)
        if (!is.null(slope)) {
          g[[i]] <- slope
          steps[[i]] <- long
          sums[[i]] <- NA_real_
        }
      }
    } else {
      if (is.null(fx)) fx <- fn(x)
      slope <- one_sided_slope(fn, x, i, p, lower[[i]], upper[[i]], fx)
      g[[i]] <- slope
      offset[[i]] <- attr(slope, "offset")
      steps[[i]] <- abs(p - xi)
    }
    # A parameter far smaller than the step its typical size sets: f may
    # change on the parameter's own scale, as the log-likelihood of a small
    # rate does, and a slope over so long a step can be far off, at a bound
    # even of the wrong sign. The slope over a step of the parameter's own
    # size: at a bound always, elsewhere
    # only where the typical sizes are the user's (`sized`: a parscale can
    # be far above a parameter's size; without one they are the start's,
    # and a parameter falling towards 0 is not worth two more calls).
    short <- .Machine$double.eps^(1 / 3) * abs(xi) * shrink
    if (short > 0 && short < h[[i]] / 64 && (sized || !is.na(p))) {
      # Taken where the long step's slope is off it by more than the short
      # step's own rounding could be. Where that rounding is too large to
      # tell (f large beside its change over the parameter's size), a step
      # half-way between them on a log scale, but no longer than a 64th of
      # the parameter, decides, with less rounding and far less truncation
      # than the long step: taken where the long step's slope is off it by
      # more than its rounding.
      step <- short
      slope <- slope_over(i, step)
      if (isTRUE(abs(slope - g[[i]]) <= rounding_over(slope, step))) {
        step <- min(sqrt(short * h[[i]]), abs(xi) * shrink / 64)
        slope <- slope_over(i, step)
      }
      # Also where the long step's slope is not finite, as where its
      # points reach past the parameter into where fn is not defined.
      if (isTRUE(abs(slope - g[[i]]) > rounding_over(slope, step)) ||
          !is.finite(g[[i]]) && isTRUE(is.finite(slope))) {
        g[[i]] <- c(slope)
        offset[[i]] <- attr(slope, "offset")
        steps[[i]] <- attr(slope, "step")
        sums[[i]] <- NA_real_
      }
    }
  }
  structure(g, offset = offset, steps = steps, sums = sums)
}

# The central slope of fn at x along coordinate i over the step h, for a
# component that a shorter step found to be exactly 0: taken where the
# decrease that it, with the curvature there, promises along the coordinate
# is above the rounding of f (fx, f at x); else NULL, and 0 stands.
unresolved_slope <- function(fn, x, i, h, fx) {
  xi <- x[[i]]
  up <- xi + h
  down <- xi - h
  x[[i]] <- up
  f_up <- fn(x)
  x[[i]] <- down
  f_down <- fn(x)
  slope <- (f_up - f_down) / (up - down)
  curvature <- (f_up - 2 * fx + f_down) / ((up - down) / 2)^2
  promised <- abs(slope) * h
  if (isTRUE(curvature > 0)) promised <- min(promised, slope^2 / (2 * curvature))
  if (isTRUE(promised > 1e3 * .Machine$double.eps * abs(fx))) slope
}

# The central quotient of fn at x along coordinate i with step h, dividing
# by the distance between the two points as stored; the larger of the two
# values' sizes in attribute "f", their sum in "sum".
central_slope <- function(fn, x, i, h) {
  xi <- x[[i]]
  up <- xi + h
  down <- xi - h
  x[[i]] <- up
  f_up <- fn(x)
  x[[i]] <- down
  f_down <- fn(x)
  structure((f_up - f_down) / (up - down), f = max(abs(f_up), abs(f_down)), sum = f_up + f_down)
}

# The one-sided slope of fn at x along coordinate i towards p, with fx =
# fn(x): of second order where the box holds a second point (see
# one_sided_pair()). The plain quotient is the slope half-way to p, which
# at a bound can have the wrong sign where the slope at x is small; where
# along the coordinate the slope is in effect taken goes in attribute
# "offset": half-way to p for the plain quotient, x itself for the other.
one_sided_slope <- function(fn, x, i, p, lower, upper, fx) {
  xi <- x[[i]]
  points <- one_sided_pair(xi, p, lower, upper)
  p <- points[[1]]
  p2 <- points[[2]]
  x[[i]] <- p
  f_p <- fn(x)
  if (is.na(p2)) return(structure((f_p - fx) / (p - xi), offset = (p - xi) / 2))
  x[[i]] <- p2
  f_p2 <- fn(x)
  structure((4 * f_p - 3 * fx - f_p2) / (2 * (p - xi)), offset = 0)
}

# The gradient by forward differences at x, whose value fx is known: steps
# of the square root of the machine epsilon, relative to each coordinate and
# never below that fraction of its typical size, one call of fn each; the
# quotient divides by the distance as stored; backward (or towards the
# farther bound) where the box does not hold the forward point.
forward_gradient <- function(fn, x, fx, lower, upper, typical) {
  h <- sqrt(.Machine$double.eps) * pmax(abs(x), typical)
  g <- numeric(length(x))
  for (i in seq_along(x)) {
    xi <- x[[i]]
    p <- one_sided_point(xi, h[[i]], lower[[i]], upper[[i]])
    if (is.na(p)) p <- xi + h[[i]]
    if (p != xi) {
      x[[i]] <- p
      g[[i]] <- (fn(x) - fx) / (p - xi)
      x[[i]] <- xi
    }
  }
  g
}

# At x, whose value is f, a point a step into the box from each parameter
# in `held` (at a bound that a gradient by differences says it presses
# on), over steps 64, 64^2, 64^3 and 64^4 times shorter than h (or than
# the room the box leaves): the gradient with that parameter's component
# replaced by the slope over the first step that lowers f by more than
# `level`, or NULL where none does. A bound of 0 has no size of its own to
# step by, and the steps are set by a typical size: where f falls steeply
# off the bound (the square root of the parameter), the slope over the
# typical step points out of the box, while a minimum closer to the bound
# than the step lies within it. Elsewhere the steps are set by the
# parameter's size, which can be far longer than the distance over which
# fn's curvature changes (coefficients of raw covariates in the hundreds
# of thousands), and the quotients over them point out of the box where fn
# falls into it. `evals` counts the calls.
slopes_into_box <- function(fn, x, f, g, held, h, lower, upper, level) {
  reopened <- FALSE
  evals <- 0L
  for (i in which(held)) {
    xi <- x[[i]]
    inward <- if (xi >= upper[[i]]) -1 else 1
    room <- if (inward > 0) upper[[i]] - xi else xi - lower[[i]]
    step <- min(h[[i]], room)
    for (shorter in 1:4) {
      step <- step / 64
      x[[i]] <- xi + inward * step
      if (x[[i]] == xi) break
      f_in <- fn_value(fn(x))
      evals <- evals + 1L
      if (is.finite(f_in) && isTRUE(f - f_in > level)) {
        g[[i]] <- (f_in - f) / (x[[i]] - xi)
        reopened <- TRUE
        break
      }
    }
    x[[i]] <- xi
  }
  list(g = if (reopened) g, evals = evals)
}

# The gradient g at x with the component of each parameter in `small` (far
# below its typical size, inside the box) taken again as the sized
# differences take it (see difference_gradient()): the central slope over
# a step of the parameter's own size, where it is off g's by more than its
# own rounding; and over a step half-way between the two on a log scale
# where that rounding is too large to tell. fn counts its own calls.
own_size_slopes <- function(fn, x, g, small, lower, upper, typical, shrink) {
  eps <- .Machine$double.eps
  for (i in which(small)) {
    xi <- x[[i]]
    long <- eps^(1 / 3) * max(abs(xi), typical[[i]]) * shrink
    short <- eps^(1 / 3) * abs(xi) * shrink
    for (step in c(short, min(sqrt(short * long), abs(xi) * shrink / 64))) {
      if (!is.na(one_sided_point(xi, step, lower[[i]], upper[[i]]))) break
      slope <- central_slope(fn, x, i, step)
      if (isTRUE(abs(slope - g[[i]]) > 8 * eps * attr(slope, "f") / step)) {
        g[[i]] <- c(slope)
        break
      }
    }
  }
  g
}

# The point twice as far as p from x, where it lies in the box and its
# distance is exactly twice p's; NA elsewhere.
second_point <- function(x, p, lower, upper) {
  p2 <- x + 2 * (p - x)
  if (is.finite(p2) && p2 >= lower && p2 <= upper && p2 - x == 2 * (p - x)) p2 else NA_real_
}

# The two points of a one-sided quotient at x towards p: p and the point
# twice as far, where the box holds it; where it does not (a box narrower
# than twice the step), a point about half-way to p and the point twice as
# far as that, so that the quotient stays of second order; p alone (and NA)
# where no such pair fits.
one_sided_pair <- function(x, p, lower, upper) {
  p2 <- second_point(x, p, lower, upper)
  if (!is.na(p2)) return(c(p, p2))
  # Short of half-way, where rounding can put twice the distance past p.
  for (fraction in c(0.5, 0.375, 0.25)) {
    near <- x + (p - x) * fraction
    if (near == x) break
    far <- second_point(x, near, lower, upper)
    if (!is.na(far)) return(c(near, far))
  }
  c(p, NA_real_)
}

# fn's rounding about x along each coordinate, as fn shows it, for the
# Hessian by differences: the sixth difference of f at seven points on the
# coordinate a 64th of its difference step `h` apart (Hamming's noise
# estimate, as Moré and Wild (2011) take it), which leaves f's rounding and
# nothing of a smooth f, over sqrt(924), its standard deviation, three
# times; and never below 2 eps |f|. Where f changes over those points by
# less than 16 units in its last place, which does not show its rounding,
# the points are an eighth of the step apart. A sum of many terms rounds
# far worse than its value does (on a quadratic of 50 parameters, 7 to 35
# times), and where f is near 0 at x, f away from x rounds far worse than f
# at x: each coordinate has its own. A coordinate whose moves would leave
# the box keeps 2 eps |f|.
measured_noise <- function(fn, x, f, h, lower, upper) {
  n <- length(x)
  eps <- .Machine$double.eps
  level <- rep_len(2 * eps * abs(f), n)
  if (!is.finite(f)) return(level)
  weights <- c(1, -6, 15, -20, 15, -6, 1)
  line <- function(i, spacing) {
    vapply(-3:3, function(j) {
      if (j == 0L) return(f)
      xt <- x
      xt[[i]] <- x[[i]] + j * spacing
      v <- fn(xt)
      if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
      v
    }, 0)
  }
  for (i in seq_len(n)) {
    for (spacing in h[[i]] / c(64, 8)) {
      if (!(spacing > 0 && x[[i]] - 3 * spacing > lower[[i]] &&
            x[[i]] + 3 * spacing < upper[[i]])) break
      values <- line(i, spacing)
      if (!all(is.finite(values))) break
      if (diff(range(values)) >= 16 * eps * abs(f) || spacing == h[[i]] / 8) {
        level[[i]] <- max(level[[i]], 3 * abs(sum(weights * values)) / sqrt(924))
        break
      }
    }
  }
  level
}

# The Hessian at x by differences of the gradient, column by column (central
# where the box allows, else one-sided from gx, the gradient at x; NA for a
# fixed variable), made symmetric by averaging it with its transpose. A
# parameter far below its typical size (64 times or more) at a bound, or
# anywhere under a parscale (`sized`), is also stepped by its own size, as
# its gradient component is (see difference_gradient()).
#
# With a gradient by differences (`differences`), gr takes a factor for the
# length of its steps, and the diagonal entry divides by the distance
# between the points where component i is in effect taken, which
# `offsets()` gives for the gradient last taken, so that a one-sided
# quotient at a bound does not halve the curvature there (gx is taken again
# for its offsets). Its rounding is f's along each coordinate,
# `f_rounding` (see measured_noise()), over the steps.
difference_hessian <- function(gr, x, gx, lower, upper, typical, differences = FALSE,
                               f = NA_real_, offsets = NULL, sized = FALSE,
                               f_rounding = rep_len(2 * .Machine$double.eps * abs(f), length(x))) {
  n <- length(x)
  eps <- .Machine$double.eps
  h <- difference_steps(x, typical)
  H <- matrix(0, n, n)
  # The gradient at x with component i moved to xi, with differences
  # stepped `scale` times as long; and where component i is in effect taken.
  gradient_at <- function(i, xi, scale) {
    x[[i]] <- xi
    if (!differences) return(list(g = gr_value(gr(x), n), at = xi))
    list(g = gr_value(gr(x, scale), n), at = xi + offsets()[[i]])
  }
  # The gradient at x itself, by the length of the steps.
  here <- list()
  # Column i with the given step, its diagonal entry over the distance
  # between where that component was taken, and the distance; NULL for a
  # fixed variable.
  column <- function(i, step, scale) {
    xi <- x[[i]]
    p <- one_sided_point(xi, step, lower[[i]], upper[[i]])
    if (!is.na(p) && p == xi) return(NULL)
    if (is.na(p)) {
      a <- xi + step
      b <- xi - step
      ga <- gradient_at(i, a, scale)
      gb <- gradient_at(i, b, scale)
    } else {
      a <- p
      b <- xi
      ga <- gradient_at(i, a, scale)
      if (!differences) {
        gb <- list(g = gx, at = xi)
      } else {
        key <- format(scale)
        if (is.null(here[[key]])) {
          here[[key]] <<- list(g = gr_value(gr(x, scale), n), offset = offsets())
        }
        gb <- list(g = here[[key]]$g, at = xi + here[[key]]$offset[[i]])
      }
    }
    col <- (ga$g - gb$g) / (a - b)
    col[[i]] <- (ga$g[[i]] - gb$g[[i]]) / (ga$at - gb$at)
    list(col = col, distance = abs(ga$at - gb$at),
         size = max(abs(ga$g[[i]]), abs(gb$g[[i]])), cramped = abs(a - b) < step,
         central = is.na(p), width = abs(a - b))
  }
  # A column refined from columns over successively halved steps, while
  # they differ by more than the shorter one's rounding could: truncation
  # goes as the square of the step for central quotients and as the step
  # for one-sided ones, which the difference of the last two removes
  # (Richardson). Steps set by a parameter's size can be far longer than the
  # distance over which the curvature changes (an intercept of raw
  # covariates, hundreds of times its slopes' sizes; a coefficient of 1e5
  # whose standard error is 0.1), and one halving then leaves the column
  # per cent off, or of the wrong sign. The halving goes on while the
  # diagonal entry's change shrinks, until it is below `accuracy` of the
  # entry, for at most `levels` halvings. Columns from steps that long are
  # not yet where the higher orders of an extrapolation table hold, so only
  # the last two are combined.
  # With differences, the gradients' steps are halved as well, and their
  # error goes the same way; the rounding is f's over both steps, and the
  # two must differ by ten times it.
  accuracy <- if (differences) 1e-4 else 1e-5
  levels <- 10L
  refined <- function(i, taken, step, scale = 1) {
    best <- taken$col
    last <- taken
    change <- Inf
    before <- 0
    for (level in seq_len(levels)) {
      reach <- step / 2^level
      half <- column(i, reach, scale / 2^level)
      if (is.null(half) || half$central != taken$central || !all(is.finite(half$col))) break
      rounding <- if (!differences) 8 * eps * half$size / half$distance else
        10 * f_rounding[[i]] / (min(reach, half$distance) * half$distance)
      delta <- half$col[[i]] - last$col[[i]]
      now <- abs(delta)
      if (!isTRUE(now > rounding)) break
      # A change that does not shrink is rounding beyond what the
      # gradient's size shows (a gradient summed over large terms), where
      # the column so far is kept. With a gradient, one in the same
      # direction as the change before, a tenth of the entry or more, and
      # less than twice that change (rounding over half the step doubles),
      # is steps still too long to converge, which are halved again. By
      # differences, the rounding of fn over two halved steps quadruples,
      # and a quantum of it doubles the entry in the same direction at each
      # halving: no such change is taken.
      unsettled <- !differences && sign(delta) == sign(before) &&
        now >= 0.1 * abs(half$col[[i]]) && now < 2 * change
      if (!isTRUE(now <= 0.75 * change) && !isTRUE(unsettled)) break
      # Only where the half step is shorter in fact: in a box narrower than
      # the steps both can be cramped to the same room.
      ratio <- half$width / last$width
      if (!isTRUE(ratio > 0 && ratio <= 0.75)) break
      if (taken$central) ratio <- ratio^2
      col <- half$col + (half$col - last$col) * (ratio / (1 - ratio))
      if (!all(is.finite(col))) break
      best <- col
      if (now <= accuracy * abs(half$col[[i]])) break
      last <- half
      change <- now
      before <- delta
    }
    best
  }
  for (i in seq_len(n)) {
    xi <- x[[i]]
    base <- h[[i]]
    short <- eps^(1 / 3) * abs(xi)
    below <- short > 0 && short < base / 64 &&
      (sized || !is.na(one_sided_point(xi, base, lower[[i]], upper[[i]])))
    if (!differences) {
      long <- column(i, base, 1)
      if (is.null(long)) {
        H[, i] <- NA_real_
        next
      }
      # The short step's column where the long one is off it by more than
      # the short step's own rounding could be.
      taken <- long
      step <- base
      if (below) {
        near <- column(i, short, 1)
        if (!is.null(near) &&
            isTRUE(abs(near$col[[i]] - long$col[[i]]) > 8 * eps * near$size / near$distance)) {
          taken <- near
          step <- short
        }
      }
      H[, i] <- refined(i, taken, step)
      next
    }
    # With differences, such a parameter starts from the short step; the
    # noise test lengthens it as needed.
    if (below) base <- short
    scale <- 1
    kept <- NULL
    repeat {
      taken <- column(i, base * scale, scale)
      if (is.null(taken)) {
        H[, i] <- NA_real_
        break
      }
      # A curvature below ten times the rounding that the gradients' own
      # steps leave in it (f's rounding over those steps, over the distance
      # between the points) is noise, as where f is large beside its change
      # over the parameter's own size: the column again with its steps and
      # those of the gradients 16 times as long, up to 16^8 times, as far as
      # the box allows. Below a hundred times that rounding it is still a few
      # per cent off; the longer steps' column then replaces it only where
      # the two agree within ten times the shorter steps' rounding, since
      # where they do not, the longer steps' error is truncation.
      # (In a box narrower than the steps, the gradients' quotients are as
      # cramped as the column's.)
      step <- base * scale
      if (taken$cramped) step <- min(step, taken$distance)
      noise <- f_rounding[[i]] / (step * taken$distance)
      if (!is.null(kept) && kept$resolved &&
          !isTRUE(abs(taken$col[[i]] - kept$col[[i]]) <= 10 * kept$noise)) {
        break
      }
      H[, i] <- taken$col
      size <- abs(taken$col[[i]])
      kept <- list(col = taken$col, noise = noise, resolved = isTRUE(size >= 10 * noise),
                   taken = taken, scale = scale)
      if (scale >= 16^8 || !isTRUE(size < 100 * noise)) break
      scale <- scale * 16
    }
    # Still noise where the box left no room for a longer step: that
    # curvature cannot be told from the rounding, and a number would be
    # made up (of either sign, and any size).
    if (!is.null(kept) && !kept$resolved && taken$cramped) H[, i] <- NA_real_
    if (!is.null(kept) && kept$resolved) {
      H[, i] <- refined(i, kept$taken, base * kept$scale, kept$scale)
    }
  }
  (H + t(H)) / 2
}
