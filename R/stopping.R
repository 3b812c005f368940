# Stopping rules shared by both iterations.

# The decrease of fn that rounding alone can account for near x: a few
# hundred units in the last place of f, and of the first-order change that
# rounding each coordinate of x would cause. A quasi-Newton model that
# predicts less than this has nothing left to find.
rounding_level <- function(f, g, x) {
  1e3 * .Machine$double.eps * (abs(f) + sum(abs(g * x)))
}

# A steepest descent direction of unit length's step: -g tried with a step
# of 1 / |g|, or, where the squares of g overflow or underflow, -g / |g|
# with a step of 1. Returns the direction, its slope and the first step.
steepest_descent <- function(g) {
  d <- -g
  dphi0 <- sum(g * d)
  t0 <- 1 / sqrt(sum(g^2))
  if (!(is.finite(dphi0) && is.finite(t0) && t0 > 0)) {
    u <- g / max(abs(g))
    d <- -u / sqrt(sum(u^2))
    dphi0 <- sum(g * d)
    t0 <- 1
  }
  list(d = d, dphi0 = dphi0, t0 = t0)
}

messages <- c(
  gtol = "the gradient is within 'gtol'",
  gtol_box = "the gradient of the free variables is within 'gtol'",
  zero = "the gradient is zero",
  zero_box = "the gradient of the free variables is zero",
  ftol = "the relative reduction of 'fn' is within 'ftol'",
  dtol = "the decrease the quasi-Newton model predicts is within 'dtol'",
  rounding = "the decrease the quasi-Newton model predicts is below the rounding level of 'fn'",
  maxit = "the iteration limit 'maxit' was reached",
  wolfe = paste("the line search could not meet the strong Wolfe conditions;",
                "the best point found is kept"),
  no_decrease = "the line search found no step with sufficient decrease",
  start = "the gradient at 'par' is not finite"
)

# Code 0 and its message where the model's predicted decrease -dphi0 / 2
# is within dtol relative to f, or below the rounding level; NULL otherwise.
decrement_stop <- function(dphi0, f, g, x, dtol) {
  if (dtol <= 0) return(NULL)
  decrease <- -dphi0 / 2
  if (decrease <= dtol * abs(f)) return(messages[["dtol"]])
  if (decrease <= rounding_level(f, g, x)) return(messages[["rounding"]])
  NULL
}
