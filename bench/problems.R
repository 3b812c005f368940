# Scalable smooth test problems with vectorized values and gradients, for
# the benchmarks at n = 10^3 and 10^4 (Moré, Garbow and Hillstrom 1981, and a
# badly conditioned convex quadratic). Each has a name, a start, fn and gr.

scalable_problems <- function(n) {
  odd <- seq(1, n, by = 2)
  quarter <- seq(1, n, by = 4)
  w <- 10^seq(0, 3, length.out = n)
  list(
    list(name = "Extended Rosenbrock", x0 = rep(c(-1.2, 1), n / 2),
         fn = function(x) sum(100 * (x[odd + 1] - x[odd]^2)^2 + (1 - x[odd])^2),
         gr = function(x) {
           a <- x[odd + 1] - x[odd]^2
           g <- numeric(n)
           g[odd] <- -400 * x[odd] * a - 2 * (1 - x[odd])
           g[odd + 1] <- 200 * a
           g
         }),
    list(name = "Extended Powell singular", x0 = rep(c(3, -1, 0, 1), n / 4),
         fn = function(x) {
           a <- x[quarter]; b <- x[quarter + 1]; c <- x[quarter + 2]; d <- x[quarter + 3]
           sum((a + 10 * b)^2 + 5 * (c - d)^2 + (b - 2 * c)^4 + 10 * (a - d)^4)
         },
         gr = function(x) {
           a <- x[quarter]; b <- x[quarter + 1]; c <- x[quarter + 2]; d <- x[quarter + 3]
           r1 <- a + 10 * b; r2 <- c - d; r3 <- (b - 2 * c)^3; r4 <- (a - d)^3
           g <- numeric(n)
           g[quarter] <- 2 * r1 + 40 * r4
           g[quarter + 1] <- 20 * r1 + 4 * r3
           g[quarter + 2] <- 10 * r2 - 8 * r3
           g[quarter + 3] <- -10 * r2 - 40 * r4
           g
         }),
    list(name = "Broyden tridiagonal", x0 = rep(-1, n),
         fn = function(x) {
           r <- (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
           sum(r^2)
         },
         gr = function(x) {
           r <- (3 - 2 * x) * x - c(0, x[-n]) - 2 * c(x[-1], 0) + 1
           2 * ((3 - 4 * x) * r - c(r[-1], 0) - 2 * c(0, r[-n]))
         }),
    list(name = "Penalty I", x0 = seq_len(n) / n,
         fn = function(x) 1e-5 * sum((x - 1)^2) + (sum(x^2) - 0.25)^2,
         gr = function(x) 2e-5 * (x - 1) + 4 * (sum(x^2) - 0.25) * x),
    list(name = "Quadratic, condition 1e3", x0 = rep(1, n),
         fn = function(x) 0.5 * sum(w * x^2),
         gr = function(x) w * x)
  )
}

# Bounded problems: each also has lower and upper.
bounded_problems <- function() {
  set.seed(20261222)
  A <- matrix(rnorm(500 * 200), 500, 200)
  b <- drop(A %*% pmax(rnorm(200), 0)) + rnorm(500, sd = 0.1)
  X <- cbind(1, matrix(rnorm(2000 * 49), 2000, 49))
  y <- rbinom(2000, 1, plogis(drop(X %*% rnorm(50, sd = 0.5))))
  w <- 10^seq(0, 3, length.out = 1000)
  centre <- rep(c(2, -2, 0.5, -0.5), 250)
  odd <- seq(1, 100, by = 2)
  list(
    c(list(name = "Elastic-plastic torsion"), torsion(50)),
    c(list(name = "Elastic-plastic torsion"), torsion(100)),
    c(list(name = "Journal bearing"), bearing(50)),
    c(list(name = "Journal bearing"), bearing(100)),
    list(name = "Nonnegative least squares", x0 = rep(0, 200), lower = 0, upper = Inf,
         fn = function(x) 0.5 * sum((A %*% x - b)^2),
         gr = function(x) drop(crossprod(A, A %*% x - b))),
    list(name = "Nonnegative logistic regression", x0 = rep(0, 50), lower = 0, upper = Inf,
         fn = function(beta) {
           eta <- drop(X %*% beta)
           sum(log1p(exp(eta)) - y * eta)
         },
         gr = function(beta) drop(crossprod(X, plogis(drop(X %*% beta)) - y))),
    list(name = "Rosenbrock in [-2, 0.8]", x0 = rep(c(-1.2, 0.8), 50), lower = -2, upper = 0.8,
         fn = function(x) sum(100 * (x[odd + 1] - x[odd]^2)^2 + (1 - x[odd])^2),
         gr = function(x) {
           a <- x[odd + 1] - x[odd]^2
           g <- numeric(100)
           g[odd] <- -400 * x[odd] * a - 2 * (1 - x[odd])
           g[odd + 1] <- 200 * a
           g
         }),
    list(name = "Quadratic in [-1, 1], half active", x0 = rep(0, 1000), lower = -1, upper = 1,
         fn = function(x) 0.5 * sum(w * (x - centre)^2),
         gr = function(x) w * (x - centre))
  )
}

# MINPACK-2's elastic-plastic torsion and journal bearing problems (Averick,
# Carter, Moré and Xue 1992) on an nx x nx grid of interior points, by
# piecewise linear finite elements on the triangles of the grid: minimize
# the sum over triangles of area * w_q |grad v|^2 / 2 minus the integral of
# w_l v, with v = 0 on the boundary. w_q on a triangle is the mean of w_q at
# its corners.
grid_problem <- function(nx, width, height, wq, wl) {
  hx <- width / (nx + 1)
  hy <- height / (nx + 1)
  xs <- (0:(nx + 1)) * hx
  q <- wq(xs)
  inner <- 2:(nx + 1)
  lo <- 1:(nx + 1)
  hi <- 2:(nx + 2)
  # Lower triangles own the differences forward of their corner, upper ones
  # those backward of theirs: the weight of each squared difference.
  w_lower <- (2 * q[lo] + q[hi]) / 3
  w_upper <- (2 * q[hi] + q[lo]) / 3
  Cx <- matrix(0, nx + 1, nx + 2)
  Cx[, lo] <- w_lower
  Cx[, hi] <- Cx[, hi] + w_upper
  Cy <- matrix(0, nx + 2, nx + 1)
  Cy[lo, ] <- w_lower
  Cy[hi, ] <- Cy[hi, ] + w_upper
  linear <- hx * hy * wl(xs[inner])
  pad <- function(v) {
    P <- matrix(0, nx + 2, nx + 2)
    P[inner, inner] <- v
    P
  }
  fn <- function(v) {
    P <- pad(v)
    quad <- sum(Cx * (P[hi, ] - P[lo, ])^2) / hx^2 + sum(Cy * (P[, hi] - P[, lo])^2) / hy^2
    hx * hy / 4 * quad - sum(linear * v)
  }
  gr <- function(v) {
    P <- pad(v)
    M <- Cx * (P[hi, ] - P[lo, ]) / hx^2
    N <- Cy * (P[, hi] - P[, lo]) / hy^2
    G <- matrix(0, nx + 2, nx + 2)
    G[hi, ] <- G[hi, ] + M
    G[lo, ] <- G[lo, ] - M
    G[, hi] <- G[, hi] + N
    G[, lo] <- G[, lo] - N
    as.vector(hx * hy / 2 * G[inner, inner]) - linear
  }
  list(fn = fn, gr = gr, xs = xs[inner], ys = (1:nx) * hy)
}

torsion <- function(nx, c = 5) {
  p <- grid_problem(nx, 1, 1, function(x) rep(1, length(x)), function(x) rep(c, length(x)))
  distance <- outer(pmin(p$xs, 1 - p$xs), pmin(p$ys, 1 - p$ys), pmin)
  c(p, list(x0 = as.vector(distance), lower = -as.vector(distance), upper = as.vector(distance)))
}

bearing <- function(nx, b = 10, e = 0.1) {
  p <- grid_problem(nx, 2 * pi, 2 * b, function(x) (1 + e * cos(x))^3, function(x) e * sin(x))
  c(p, list(x0 = rep(pmax(sin(p$xs), 0), nx), lower = 0, upper = Inf))
}
