#' The L-BFGS product H·g
#'
#' Multiplies a vector (or each column of a matrix) by the limited-memory
#' BFGS approximation H of the inverse Hessian, built by the two-loop
#' recursion from m correction pairs over the initial matrix `gamma * I`.
#'
#' The pairs are the columns of `S` (steps
#' \eqn{s_i = x_{i+1} - x_i}{s_i = x_(i+1) - x_i}) and `Y` (gradient
#' differences
#' \eqn{y_i = \nabla f(x_{i+1}) - \nabla f(x_i)}{y_i = grad f(x_(i+1)) - grad f(x_i)}),
#' oldest in the first column and newest in the last. The product itself is
#' returned, not its negative: a quasi-Newton direction is
#' `-lbfgs_product(grad, S, Y, gamma)`.
#'
#' # Exactness
#' Every sum is strictly sequential from +0.0, every operation is rounded on
#' its own with its operands in a fixed order, and the compiled code forbids
#' fused multiply-add in its own source, so a given input gives the same bits
#' on every platform and with every compiler.
#'
#' # Missing values, zero curvature and no pairs
#' `NA`, `NaN` and infinite values in `g`, `S` and `Y` are not checked for:
#' they propagate by the rules of IEEE 754 arithmetic, and an `NA` keeps its
#' payload (it stays `NA`, not `NaN`) as long as no other `NaN` meets it. A
#' pair whose curvature \eqn{s_i^T y_i}{s_i' y_i} is exactly zero is not skipped: its
#' reciprocal is `Inf`, and every element of the result is then `NaN` or
#' infinite. Choosing which pairs to keep (for example only those with
#' positive curvature) is the caller's job. With no pairs (`m = 0`) the result
#' is `gamma * g`.
#'
#' # Memory
#' Each product takes 3m + 2n(m+1) + n doubles from R's heap, every stage of
#' the recursion kept in a column of its own, plus a double copy of each
#' integer or logical input.
#'
#' @param g A numeric vector of length n, or a numeric matrix with n rows
#'   whose k columns are k right-hand sides. Integer and logical data count
#'   as numeric; data under a class (a `ts`, an `I()`, a data frame) is
#'   refused with a message naming the class, and `unclass()` makes it
#'   plain.
#' @param S,Y Numeric matrices with n rows and the same number m of columns:
#'   the steps and the gradient differences, oldest pair first. A matrix with
#'   no columns stands for no pairs, a plain vector of length n for one pair.
#' @param gamma The scale of the initial matrix `gamma * I`: one positive
#'   finite number, also as a 1 x 1 matrix such as `crossprod(s, y) /
#'   crossprod(y)` gives. The usual choice, \eqn{s^T y / y^T y}{s'y / y'y} of
#'   the newest pair, is left to the caller.
#' @return H·g: a double vector of length n carrying the names of `g`, or, for
#'   a matrix `g`, an n × k matrix with its dimnames whose column j is the
#'   product with column j of `g`.
#' @references Nocedal, J. (1980). Updating quasi-Newton matrices with limited
#'   storage. *Mathematics of Computation*, 35(151), 773–782.
#'
#'   Nocedal, J. and Wright, S. J. (2006). *Numerical Optimization*, 2nd ed.,
#'   Algorithm 7.4. Springer.
#' @seealso [lbfgs_minimize()], the minimizer built on this product, and
#'   [lbfgs_inverse_hessian()], which applies a fit's final model on the
#'   user's scale.
#' @export
#' @examples
#' S <- cbind(c(1, 0, 0), c(0.5, 1, 0))   # steps, oldest first
#' Y <- cbind(c(2, 0, 0), c(1, 3, 0.5))   # gradient differences
#' gamma <- sum(S[, 2] * Y[, 2]) / sum(Y[, 2]^2)
#' lbfgs_product(c(1, 2, 3), S, Y, gamma)
#'
#' # Several right-hand sides at once
#' lbfgs_product(diag(3), S, Y, gamma)
#'
#' # A few quasi-Newton steps on a convex quadratic, keeping the last 3 pairs
#' A <- diag(c(1, 4, 9, 16))
#' f <- function(x) 0.5 * sum(x * (A %*% x))
#' grad <- function(x) drop(A %*% x)
#' x <- c(1, 1, 1, 1)
#' S <- Y <- matrix(0, 4, 0)
#' for (k in 1:8) {
#'   gr <- grad(x)
#'   gamma <- if (ncol(S) > 0) {
#'     sum(S[, ncol(S)] * Y[, ncol(Y)]) / sum(Y[, ncol(Y)]^2)
#'   } else {
#'     1 / sqrt(sum(gr^2))
#'   }
#'   d <- -lbfgs_product(gr, S, Y, gamma)
#'   t <- 1
#'   while (f(x + t * d) > f(x) + 1e-4 * t * sum(gr * d)) t <- t / 2
#'   x_new <- x + t * d
#'   S <- cbind(S, x_new - x)
#'   Y <- cbind(Y, grad(x_new) - gr)
#'   if (ncol(S) > 3) {
#'     S <- S[, -1, drop = FALSE]
#'     Y <- Y[, -1, drop = FALSE]
#'   }
#'   x <- x_new
#'   cat(sprintf("step %d: f = %.3e\n", k, f(x)))
#' }
lbfgs_product <- function(g, S, Y, gamma) {
  n <- check_rhs(g)
  S <- check_pairs(S, "S", n, g)
  Y <- check_pairs(Y, "Y", n, g)
  if (ncol(S) != ncol(Y)) {
    stop(sprintf("'S' and 'Y' must have the same number of columns, not %d and %d",
                 ncol(S), ncol(Y)), call. = FALSE)
  }
  check_gamma(gamma)
  gamma <- as.vector(gamma)
  m <- ncol(S)
  if (!is.matrix(g)) {
    out <- .Call(lbfgsCR_2, g, S, Y, gamma, n, m)
    names(out) <- names(g)
    return(out)
  }
  # Convert once rather than once a column.
  if (!is.double(S)) storage.mode(S) <- "double"
  if (!is.double(Y)) storage.mode(Y) <- "double"
  out <- matrix(0, n, ncol(g), dimnames = dimnames(g))
  for (j in seq_len(ncol(g))) {
    out[, j] <- .Call(lbfgsCR_2, g[, j], S, Y, gamma, n, m)
  }
  out
}
