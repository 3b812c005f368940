# The projected L-BFGS iteration of lbfgs_minimize() within the box
# [lower, upper], on the problem as the front end has scaled it (Bertsekas
# 1982; Kim, Sra and Dhillon 2010). x starts inside the box; f_at and g_at
# are only ever called inside it.
#
# At each iterate the variables split in two: binding ones, fixed or at a
# bound with the gradient pushing outward, and free ones. Binding variables
# stay where they are (the projected steepest descent step leaves them
# there); the free ones move along minus the product over their own rows,
# with the pairs whose curvature restricted to those rows is not positive
# left out of that product. The step comes from a backtracking search along
# the projection arc P(x + t d) with sufficient decrease measured on the
# projected step, f(x(t)) <= f(x) + c1 g'(x(t) - x), and strict decrease.
# Pairs enter the memory only with positive curvature. The run stops when
# the projected gradient P(x - g) - x is within gtol, or on the ftol test.
lbfgs_iterate_box <- function(f_at, g_at, x, f, g, m, ctrl, calls, lower, upper) {
  n <- length(x)
  m <- as.integer(m)
  S <- Y <- matrix(0, n, m)
  k <- 0L
  gamma <- NA_real_
  rotate <- c(seq_len(m)[-1L], 1L)
  eps <- .Machine$double.eps
  fixed <- lower == upper
  any_fixed <- any(fixed)
  moving <- if (any_fixed) !fixed
  skipped <- resets <- iteration <- 0L
  maxit <- ctrl$maxit
  gtol <- ctrl$gtol
  ftol <- ctrl$ftol
  verbose <- ctrl$trace >= 1

  # Grown by doubling where a run needs more rows.
  size <- min(maxit, 63) + 1
  tr_iteration <- integer(size)
  tr_value <- tr_grad_norm <- tr_step <- numeric(size)
  tr_fn <- tr_gr <- integer(size)
  row <- 1L
  fn_calls <- gr_calls <- 1L
  pgnorm <- projected_norm(x, g, lower, upper, fixed)
  tr_value[1L] <- f
  tr_grad_norm[1L] <- pgnorm
  tr_step[1L] <- NA_real_
  tr_fn[1L] <- fn_calls + calls$fn_calls
  tr_gr[1L] <- gr_calls
  if (verbose) trace_line(0L, f, pgnorm, NA_real_, tr_fn[1L], gr_calls)

  code <- NA_integer_
  if (!all(is.finite(g[!fixed]))) {
    code <- 3L
    message <- "the gradient at 'par' is not finite"
  } else if (pgnorm <= gtol) {
    code <- 0L
    message <- "the projected gradient is within 'gtol'"
  }

  out <- new.env(parent = emptyenv())
  while (is.na(code)) {
    if (iteration >= maxit) {
      code <- 1L
      message <- "the iteration limit 'maxit' was reached"
      break
    }
    binding <- fixed | (x <= lower & g > 0) | (x >= upper & g < 0)
    free <- which(!binding)
    # What gr says of fixed variables plays no part, NA included.
    g_moving <- g
    if (any_fixed) g_moving[fixed] <- 0
    # A failed search along the quasi-Newton direction is repeated once
    # along projected steepest descent with the memory cleared.
    for (attempt in 1:2) {
      d <- numeric(n)
      if (k > 0L) {
        # With every variable free, the stored pairs all have positive
        # curvature and the product needs no copies.
        if (length(free) == n) {
          d <- -.Call(lbfgsCR_2, g, S, Y, gamma, n, k)
        } else {
          d[free] <- -free_product(g, S, Y, k, free, eps)
        }
      }
      along_memory <- k > 0L && any(d != 0)
      if (!along_memory) d[free] <- -g[free]
      # A variable at a bound that its direction would leave does not move.
      d[(x <= lower & d < 0) | (x >= upper & d > 0)] <- 0
      slope <- sum(g_moving * d)
      if (along_memory && !(slope < 0)) {
        k <- 0L
        resets <- resets + 1L
        next
      }
      t0 <- if (along_memory) 1 else 1 / sqrt(sum(d^2))
      box_search(f_at, g_at, x, f, g_moving, d, slope, lower, upper, moving, t0, ctrl$c1,
                 ctrl$max_ls, out)
      fn_calls <- fn_calls + out$evals
      gr_calls <- gr_calls + out$grads
      if (out$t > 0 || !along_memory) break
      k <- 0L
      resets <- resets + 1L
    }
    if (out$t == 0) {
      code <- 2L
      message <- "the line search found no step with sufficient decrease"
      break
    }
    iteration <- iteration + 1L
    s <- out$x - x
    y <- out$g - g
    if (any_fixed) y[fixed] <- 0
    sy <- sum(s * y)
    yy <- sum(y^2)
    if (sy > eps * yy) {
      if (k == m) {
        if (m > 1L) {
          S <- S[, rotate, drop = FALSE]
          Y <- Y[, rotate, drop = FALSE]
        }
      } else {
        k <- k + 1L
      }
      S[, k] <- s
      Y[, k] <- y
      gamma <- sy / yy
    } else {
      skipped <- skipped + 1L
    }
    f_old <- f
    x <- out$x
    f <- out$f
    g <- out$g

    pgnorm <- projected_norm(x, g, lower, upper, fixed)
    row <- row + 1L
    if (row > length(tr_value)) {
      grown <- 2L * length(tr_value)
      length(tr_iteration) <- length(tr_value) <- length(tr_grad_norm) <- grown
      length(tr_step) <- length(tr_fn) <- length(tr_gr) <- grown
    }
    tr_iteration[row] <- iteration
    tr_value[row] <- f
    tr_grad_norm[row] <- pgnorm
    tr_step[row] <- out$t
    tr_fn[row] <- fn_calls + calls$fn_calls
    tr_gr[row] <- gr_calls
    if (verbose) trace_line(iteration, f, pgnorm, out$t, tr_fn[row], gr_calls)

    if (pgnorm <= gtol) {
      code <- 0L
      message <- "the projected gradient is within 'gtol'"
    } else if (f_old - f <= ftol * max(abs(f_old), abs(f), 1)) {
      code <- 0L
      message <- "the relative reduction of 'fn' is within 'ftol'"
    }
  }

  rows <- seq_len(row)
  trace <- trace_frame(tr_iteration[rows], tr_value[rows], tr_grad_norm[rows], tr_step[rows],
                       tr_fn[rows], tr_gr[rows])
  counts <- c("function" = fn_calls + calls$fn_calls, gradient = gr_calls)
  list(x = x, f = f, g = g, counts = counts, iterations = iteration, code = code, message = message,
       skipped = skipped, resets = resets, trace = trace)
}

# The largest component of the projected gradient P(x - g) - x; fixed
# variables have none.
projected_norm <- function(x, g, lower, upper, fixed) {
  pg <- pmin(pmax(x - g, lower), upper) - x
  pg[fixed] <- 0
  max(abs(pg))
}

# The product over the rows of the free variables, from the stored pairs
# whose curvature on those rows is positive, scaled by the newest of them;
# all zeros where no pair qualifies.
free_product <- function(g, S, Y, k, free, eps) {
  Sf <- S[free, seq_len(k), drop = FALSE]
  Yf <- Y[free, seq_len(k), drop = FALSE]
  sy <- colSums(Sf * Yf)
  yy <- colSums(Yf * Yf)
  keep <- which(sy > eps * yy)
  if (length(keep) == 0L) return(numeric(length(free)))
  newest <- keep[length(keep)]
  if (length(keep) < k) {
    Sf <- Sf[, keep, drop = FALSE]
    Yf <- Yf[, keep, drop = FALSE]
  }
  .Call(lbfgsCR_2, g[free], Sf, Yf, sy[newest] / yy[newest], length(free), length(keep))
}

# Backtracking along the projection arc x(t) = P(x + t d): the first trial
# point with strict and sufficient decrease and a finite gradient is taken.
# A trial that fails is followed by the minimizer of the quadratic through
# f0, the slope and the trial's value, kept within [0.1 t, 0.5 t]; a value
# or gradient that is not finite divides the step by 4; `moving` marks the
# variables that are not fixed (NULL where none is), the only ones whose
# gradient must be finite. Writes t (0 when the budget runs out), x, f, g,
# evals and grads into `out`.
box_search <- function(f_at, g_at, x, f0, g0, d, slope, lower, upper, moving, t0, c1,
                       max_evals, out) {
  n <- length(x)
  evals <- grads <- 0L
  t <- t0
  while (evals < max_evals) {
    evals <- evals + 1L
    xt <- pmin(pmax(x + t * d, lower), upper)
    ft <- f_at(xt)
    if (!(is.double(ft) && length(ft) == 1L && is.null(attributes(ft)))) ft <- fn_value(ft)
    if (!is.finite(ft)) {
      t <- t / 4
      next
    }
    if (ft < f0 && ft <= f0 + c1 * sum(g0 * (xt - x))) {
      grads <- grads + 1L
      gt <- g_at(xt)
      if (!(is.double(gt) && length(gt) == n && is.null(attributes(gt)))) gt <- gr_value(gt, n)
      if (all(is.finite(if (is.null(moving)) gt else gt[moving]))) {
        return(settle(out, t, xt, ft, gt, TRUE, evals, grads))
      }
      t <- t / 4
      next
    }
    t_quad <- -slope * t^2 / (2 * (ft - f0 - slope * t))
    t <- if (is.finite(t_quad)) min(max(t_quad, 0.1 * t), 0.5 * t) else 0.5 * t
  }
  settle(out, 0, x, f0, g0, FALSE, evals, grads)
}
