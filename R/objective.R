# fn and gr as the iteration sees them, as optim() does it: on x = par /
# parscale, the value divided by fnscale; with no gr, the gradient by central
# differences of fn. Where nothing is to be scaled and nothing passed in
# `...`, the iteration calls fn and gr themselves, saving a call each. The
# iteration counts its calls and checks what comes back (see fn_value() and
# gr_value()); the calls of fn that the differences cost are counted in
# `calls$fn_calls`.
#
# Returns f(x), g(x) and that environment.
scaled_objective <- function(fn, gr, n, parscale, fnscale, lower, upper, ...) {
  scale_par <- any(parscale != 1)
  scale_fn <- fnscale != 1
  # On the internal scale the box is [lower, upper] / parscale; back on the
  # user's, rounding must not take a point outside [lower, upper].
  bounded <- any(is.finite(lower)) || any(is.finite(upper))
  user_scale <- function(x) {
    x <- x * parscale
    if (bounded) pmin(pmax(x, lower), upper) else x
  }
  box_lower <- lower / parscale
  box_upper <- upper / parscale
  direct <- !scale_par && !scale_fn && ...length() == 0
  calls <- environment()
  fn_calls <- 0L
  f_at <- if (direct) fn else function(x) {
    v <- if (scale_par) fn(user_scale(x), ...) else fn(x, ...)
    if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
    if (scale_fn) v / fnscale else v
  }
  f_counted <- function(x) {
    fn_calls <<- fn_calls + 1L
    v <- f_at(x)
    if (!(is.double(v) && length(v) == 1L && is.null(attributes(v)))) v <- fn_value(v)
    v
  }
  g_at <- if (is.null(gr)) {
    function(x) difference_gradient(f_counted, x, box_lower, box_upper)
  } else if (direct) {
    gr
  } else {
    function(x) {
      v <- if (scale_par) gr(user_scale(x), ...) else gr(x, ...)
      if (!(is.double(v) && length(v) == n && is.null(attributes(v)))) v <- gr_value(v, n)
      if (scale_par) v <- v * parscale
      if (scale_fn) v / fnscale else v
    }
  }
  list(f = f_at, g = g_at, calls = calls, lower = box_lower, upper = box_upper)
}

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
# relative to each coordinate (absolute below 1), which balances truncation
# against rounding for central differences.
difference_steps <- function(x) {
  .Machine$double.eps^(1 / 3) * pmax(abs(x), 1)
}

# Where the box lets both points x + h e_i and x - h e_i in, the central
# quotient (f(x + h e_i) - f(x - h e_i)) / (2 h), with the distance between
# the two points as it is in floating point; where it lets in one side only,
# the one-sided quotient on that side, which costs one evaluation at x for
# the whole gradient; where it lets in neither side (a fixed variable, or a
# box narrower than the step), 0 when fixed, else the one-sided quotient
# over the larger room.
difference_gradient <- function(f_at, x, lower, upper) {
  h <- difference_steps(x)
  g <- numeric(length(x))
  fx <- NULL
  for (i in seq_along(x)) {
    xi <- x[[i]]
    step <- one_side(xi, h[[i]], lower[[i]], upper[[i]])
    if (step == 0) {
      if (lower[[i]] == upper[[i]]) next
      x[[i]] <- xi + h[[i]]
      f_up <- f_at(x)
      x[[i]] <- xi - h[[i]]
      f_down <- f_at(x)
      x[[i]] <- xi
      g[[i]] <- (f_up - f_down) / (xi + h[[i]] - (xi - h[[i]]))
    } else {
      if (is.null(fx)) fx <- f_at(x)
      x[[i]] <- xi + step
      f_step <- f_at(x)
      x[[i]] <- xi
      g[[i]] <- (f_step - fx) / (xi + step - xi)
    }
  }
  g
}

# 0 where x +- h both lie in [lower, upper]; else the signed one-sided step
# that stays inside: h or -h where one side is free, else the larger room
# (0 for a fixed variable, which the caller sees from its bounds).
one_side <- function(x, h, lower, upper) {
  up_ok <- x + h <= upper
  down_ok <- x - h >= lower
  if (up_ok && down_ok) return(0)
  if (up_ok) return(h)
  if (down_ok) return(-h)
  if (upper - x >= x - lower) upper - x else lower - x
}

# The Hessian at x by differences of the gradient, column by column (central
# where the box allows, else one-sided from gx, the gradient at x; NA for a
# fixed variable), made symmetric by averaging it with its transpose.
difference_hessian <- function(g_at, x, gx, lower, upper) {
  n <- length(x)
  h <- difference_steps(x)
  H <- matrix(0, n, n)
  for (i in seq_len(n)) {
    xi <- x[[i]]
    step <- one_side(xi, h[[i]], lower[[i]], upper[[i]])
    if (step == 0 && lower[[i]] == upper[[i]]) {
      H[, i] <- NA_real_
    } else if (step == 0) {
      x[[i]] <- xi + h[[i]]
      g_up <- gr_value(g_at(x), n)
      x[[i]] <- xi - h[[i]]
      g_down <- gr_value(g_at(x), n)
      x[[i]] <- xi
      H[, i] <- (g_up - g_down) / (xi + h[[i]] - (xi - h[[i]]))
    } else {
      x[[i]] <- xi + step
      g_step <- gr_value(g_at(x), n)
      x[[i]] <- xi
      H[, i] <- (g_step - gx) / (xi + step - xi)
    }
  }
  (H + t(H)) / 2
}
