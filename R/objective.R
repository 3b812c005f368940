# fn and gr as the iteration sees them, as optim() does it: on x = par /
# parscale, the value divided by fnscale; with no gr, the gradient by central
# differences of fn. Where nothing is to be scaled and nothing passed in
# `...`, the iteration calls fn and gr themselves, saving a call each. The
# iteration counts its calls and checks what comes back (see fn_value() and
# gr_value()); the calls of fn that the differences cost are counted in
# `calls$fn_calls`.
#
# Returns f(x), g(x) and that environment.
scaled_objective <- function(fn, gr, n, parscale, fnscale, ...) {
  scale_par <- any(parscale != 1)
  scale_fn <- fnscale != 1
  calls <- environment()
  fn_calls <- 0L
  f_at <- if (!scale_par && !scale_fn && ...length() == 0) fn else function(x) {
    v <- if (scale_par) fn(x * parscale, ...) else fn(x, ...)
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
    function(x) central_gradient(f_counted, x)
  } else if (!scale_par && !scale_fn && ...length() == 0) {
    gr
  } else {
    function(x) {
      v <- if (scale_par) gr(x * parscale, ...) else gr(x, ...)
      if (!(is.double(v) && length(v) == n && is.null(attributes(v)))) v <- gr_value(v, n)
      if (scale_par) v <- v * parscale
      if (scale_fn) v / fnscale else v
    }
  }
  list(f = f_at, g = g_at, calls = calls)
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

# (f(x + h e_i) - f(x - h e_i)) / (2 h) for every i, with the distance
# between the two points as it is in floating point.
central_gradient <- function(f_at, x) {
  h <- difference_steps(x)
  g <- numeric(length(x))
  for (i in seq_along(x)) {
    xi <- x[[i]]
    up <- xi + h[[i]]
    down <- xi - h[[i]]
    x[[i]] <- up
    f_up <- f_at(x)
    x[[i]] <- down
    f_down <- f_at(x)
    x[[i]] <- xi
    g[[i]] <- (f_up - f_down) / (up - down)
  }
  g
}

# The Hessian at x by central differences of the gradient, column by
# column, made symmetric by averaging it with its transpose.
difference_hessian <- function(g_at, x) {
  n <- length(x)
  h <- difference_steps(x)
  H <- matrix(0, n, n)
  for (i in seq_len(n)) {
    xi <- x[[i]]
    up <- xi + h[[i]]
    down <- xi - h[[i]]
    x[[i]] <- up
    g_up <- gr_value(g_at(x), n)
    x[[i]] <- down
    g_down <- gr_value(g_at(x), n)
    x[[i]] <- xi
    H[, i] <- (g_up - g_down) / (up - down)
  }
  (H + t(H)) / 2
}
