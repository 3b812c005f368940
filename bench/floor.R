# A minimal L-BFGS loop in plain R on the package's routine: the yardstick
# for the cost of lbfgs_minimize()'s own loop, not a solver for users. It
# takes the unit step along the quasi-Newton direction, halves it until the
# Armijo condition holds, keeps a pair only where its curvature s'y is
# positive, and stops on max |g| <= gtol. The pairs move one column along in
# one copy each once the memory is full, as the routine needs the oldest in
# column 1.
floor_lbfgs <- function(x, fn, gr, m = 5L, gtol = 1e-6, maxit = 1e4L) {
  product <- kovrin:::lbfgsCR_2
  n <- length(x)
  f <- fn(x)
  g <- gr(x)
  S <- Y <- matrix(0, n, m)
  rotate <- c(seq_len(m)[-1L], 1L)
  k <- 0L
  gamma <- 1
  for (iteration in seq_len(maxit)) {
    if (max(abs(g)) <= gtol) break
    if (k > 0L) {
      d <- -.Call(product, g, S, Y, gamma, n, k)
      t <- 1
    } else {
      d <- -g
      t <- 1 / sqrt(sum(g * g))
    }
    dphi <- sum(g * d)
    if (!(dphi < 0)) break
    for (halving in 1:60) {
      xt <- x + t * d
      ft <- fn(xt)
      if (is.finite(ft) && ft <= f + 1e-4 * t * dphi) break
      t <- t / 2
    }
    if (!(is.finite(ft) && ft <= f)) break
    gt <- gr(xt)
    s <- xt - x
    y <- gt - g
    sy <- sum(s * y)
    if (sy > 0) {
      if (k == m) {
        S <- S[, rotate, drop = FALSE]
        Y <- Y[, rotate, drop = FALSE]
      } else {
        k <- k + 1L
      }
      S[, k] <- s
      Y[, k] <- y
      gamma <- sy / sum(y * y)
    }
    x <- xt
    f <- ft
    g <- gt
  }
  x
}
