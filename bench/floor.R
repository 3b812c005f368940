# A minimal L-BFGS loop in plain R on the package's routine: the yardstick
# for the cost of lbfgs_minimize()'s own loop, not a solver for users. It
# takes the unit step along the quasi-Newton direction, halves it until the
# Armijo condition holds, keeps a pair only where its curvature s'y is
# positive, and stops on max |g| <= gtol. The pairs move one column along
# once the memory is full, as the routine needs the oldest in column 1: in
# one copy each into a new matrix, or from 2 MB a matrix in place, the
# faster of the two at each size (as lbfgs_minimize() chooses).
floor_lbfgs <- function(x, fn, gr, m = 5L, gtol = 1e-6, maxit = 1e4L) {
  product <- kovrin:::lbfgsCR_2
  n <- length(x)
  f <- fn(x)
  g <- gr(x)
  S <- Y <- matrix(0, n, m)
  rotate <- c(seq_len(m)[-1L], 1L)
  older <- seq_len(m - 1L)
  in_place <- m > 1L && n * m >= 2.5e5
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
        if (in_place) {
          S[, older] <- S[, older + 1L]
          Y[, older] <- Y[, older + 1L]
        } else {
          S <- S[, rotate, drop = FALSE]
          Y <- Y[, rotate, drop = FALSE]
        }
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
