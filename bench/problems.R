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
