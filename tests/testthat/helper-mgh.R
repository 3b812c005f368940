# Unconstrained test problems of Moré, Garbow and Hillstrom (1981), "Testing
# unconstrained optimization software", ACM TOMS 7(1), 17-41, written as sums
# of squares f(x) = sum(r(x)^2) with gradient 2 J(x)' r(x). Each has its
# standard starting point and its published minimum value.

sum_of_squares <- function(name, x0, fmin, r, J) {
  list(name = name, x0 = x0, fmin = fmin,
       fn = function(x) sum(r(x)^2),
       gr = function(x) drop(2 * crossprod(J(x), r(x))))
}

mgh_problems <- function() {
  list(
    sum_of_squares("Helical valley", c(-1, 0, 0), 0,
      function(x) {
        theta <- atan(x[2] / x[1]) / (2 * pi) + if (x[1] < 0) 0.5 else 0
        c(10 * (x[3] - 10 * theta), 10 * (sqrt(x[1]^2 + x[2]^2) - 1), x[3])
      },
      function(x) {
        r2 <- x[1]^2 + x[2]^2
        rbind(c(100 * x[2] / (2 * pi * r2), -100 * x[1] / (2 * pi * r2), 10),
              c(10 * x[1] / sqrt(r2), 10 * x[2] / sqrt(r2), 0),
              c(0, 0, 1))
      }),
    sum_of_squares("Beale", c(1, 1), 0,
      function(x) c(1.5, 2.25, 2.625) - x[1] * (1 - x[2]^(1:3)),
      function(x) cbind(-(1 - x[2]^(1:3)), x[1] * (1:3) * x[2]^(0:2))),
    sum_of_squares("Wood", c(-3, -1, -3, -1), 0,
      function(x) c(10 * (x[2] - x[1]^2), 1 - x[1], sqrt(90) * (x[4] - x[3]^2),
                    1 - x[3], sqrt(10) * (x[2] + x[4] - 2), (x[2] - x[4]) / sqrt(10)),
      function(x) rbind(c(-20 * x[1], 10, 0, 0), c(-1, 0, 0, 0),
                        c(0, 0, -2 * sqrt(90) * x[3], sqrt(90)), c(0, 0, -1, 0),
                        c(0, sqrt(10), 0, sqrt(10)), c(0, 1, 0, -1) / sqrt(10))),
    sum_of_squares("Box three-dimensional", c(0, 10, 20), 0,
      function(x) {
        t <- 0.1 * (1:10)
        exp(-t * x[1]) - exp(-t * x[2]) - x[3] * (exp(-t) - exp(-10 * t))
      },
      function(x) {
        t <- 0.1 * (1:10)
        cbind(-t * exp(-t * x[1]), t * exp(-t * x[2]), -(exp(-t) - exp(-10 * t)))
      }),
    sum_of_squares("Gaussian", c(0.4, 1, 0), 1.12793e-8,
      function(x) {
        t <- (8 - 1:15) / 2
        y <- c(0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
               0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009)
        x[1] * exp(-x[2] * (t - x[3])^2 / 2) - y
      },
      function(x) {
        t <- (8 - 1:15) / 2
        e <- exp(-x[2] * (t - x[3])^2 / 2)
        cbind(e, -x[1] * e * (t - x[3])^2 / 2, x[1] * e * x[2] * (t - x[3]))
      }),
    sum_of_squares("Penalty I (n = 10)", as.double(1:10), 7.08765e-5,
      function(x) c(sqrt(1e-5) * (x - 1), sum(x^2) - 0.25),
      function(x) rbind(diag(sqrt(1e-5), length(x)), 2 * x)),
    sum_of_squares("Extended Rosenbrock (n = 100)", rep(c(-1.2, 1), 50), 0,
      function(x) {
        i <- seq(1, length(x), by = 2)
        c(10 * (x[i + 1] - x[i]^2), 1 - x[i])[order(c(i, i + 1))]
      },
      function(x) {
        n <- length(x)
        J <- matrix(0, n, n)
        i <- seq(1, n, by = 2)
        J[cbind(i, i)] <- -20 * x[i]
        J[cbind(i, i + 1)] <- 10
        J[cbind(i + 1, i)] <- -1
        J
      }),
    sum_of_squares("Extended Powell singular (n = 100)", rep(c(3, -1, 0, 1), 25), 0,
      function(x) {
        i <- seq(1, length(x), by = 4)
        r <- rbind(x[i] + 10 * x[i + 1], sqrt(5) * (x[i + 2] - x[i + 3]),
                   (x[i + 1] - 2 * x[i + 2])^2, sqrt(10) * (x[i] - x[i + 3])^2)
        as.vector(r)
      },
      function(x) {
        n <- length(x)
        J <- matrix(0, n, n)
        for (i in seq(1, n, by = 4)) {
          a <- x[i + 1] - 2 * x[i + 2]
          b <- x[i] - x[i + 3]
          J[i + 0:3, i + 0:3] <- rbind(c(1, 10, 0, 0), c(0, 0, sqrt(5), -sqrt(5)),
                                       c(0, 2 * a, -4 * a, 0),
                                       c(2 * sqrt(10) * b, 0, 0, -2 * sqrt(10) * b))
        }
        J
      }),
    sum_of_squares("Broyden tridiagonal (n = 100)", rep(-1, 100), 0,
      function(x) {
        lower <- c(0, x[-length(x)])
        upper <- c(x[-1], 0)
        (3 - 2 * x) * x - lower - 2 * upper + 1
      },
      function(x) {
        n <- length(x)
        J <- diag(3 - 4 * x)
        J[cbind(2:n, 1:(n - 1))] <- -1
        J[cbind(1:(n - 1), 2:n)] <- -2
        J
      }),
    sum_of_squares("Broyden banded (n = 100)", rep(-1, 100), 0,
      function(x) {
        n <- length(x)
        vapply(seq_len(n), function(i) {
          j <- setdiff(max(1, i - 5):min(n, i + 1), i)
          x[i] * (2 + 5 * x[i]^2) + 1 - sum(x[j] * (1 + x[j]))
        }, 0)
      },
      function(x) {
        n <- length(x)
        J <- matrix(0, n, n)
        for (i in seq_len(n)) {
          j <- setdiff(max(1, i - 5):min(n, i + 1), i)
          J[i, j] <- -(1 + 2 * x[j])
          J[i, i] <- 2 + 15 * x[i]^2
        }
        J
      }),
    sum_of_squares("Discrete boundary value (n = 10)",
      {
        t <- (1:10) / 11
        t * (t - 1)
      }, 0,
      function(x) {
        n <- length(x)
        h <- 1 / (n + 1)
        t <- (1:n) * h
        2 * x - c(0, x[-n]) - c(x[-1], 0) + h^2 * (x + t + 1)^3 / 2
      },
      function(x) {
        n <- length(x)
        h <- 1 / (n + 1)
        t <- (1:n) * h
        J <- diag(2 + 1.5 * h^2 * (x + t + 1)^2)
        J[cbind(2:n, 1:(n - 1))] <- -1
        J[cbind(1:(n - 1), 2:n)] <- -1
        J
      }),
    sum_of_squares("Linear function, full rank (n = 100, m = 200)", rep(1, 100), 100,
      function(x) c(x - 2 / 200 * sum(x) - 1, rep(-2 / 200 * sum(x) - 1, 100)),
      function(x) rbind(diag(100) - 2 / 200, matrix(-2 / 200, 100, 100))),
    sum_of_squares("Variably dimensioned (n = 10)", 1 - (1:10) / 10, 0,
      function(x) {
        v <- sum((seq_along(x)) * (x - 1))
        c(x - 1, v, v^2)
      },
      function(x) {
        j <- seq_along(x)
        v <- sum(j * (x - 1))
        rbind(diag(length(x)), j, 2 * v * j)
      })
  )
}

# What the minimizer's own R arithmetic depends on: sum() accumulates in long
# double, and the problems' crossprod() goes through the BLAS.
iterates_platform <- function() {
  list(arch = R.version$arch, longdouble = .Machine$sizeof.longdouble,
       blas = basename(extSoftVersion()[["BLAS"]]), lapack = basename(La_library()))
}
