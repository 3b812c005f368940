#' kovrin: exact limited-memory BFGS products and an L-BFGS minimizer
#'
#' kovrin computes the product H·g of the limited-memory BFGS (L-BFGS)
#' inverse-Hessian approximation H with a vector g by the two-loop recursion,
#' in compiled code whose results are the same bits on every platform and with
#' every compiler, and builds an L-BFGS minimizer on it.
#'
#' # Functions
#' * [lbfgs_minimize()] minimizes (or, with `control$fnscale < 0`, maximizes)
#'   a smooth function, unconstrained or within bounds, called as
#'   [stats::optim()] is; its result has [print()][print.kovrin_lbfgs] and
#'   [plot()][plot.kovrin_lbfgs] methods.
#' * [lbfgs_product()] computes the product H·g itself, for a vector or a
#'   matrix of right-hand sides, with its arguments checked.
#' * The native routine `lbfgsCR_2(g, S, Y, gamma, n, m)`, reached as
#'   `.Call("lbfgsCR_2", g, S, Y, gamma, n, m, PACKAGE = "kovrin")`, is what
#'   both call; it checks only that its inputs are long enough.
#'
#' # What H·g is
#' Given m correction pairs \eqn{(s_i, y_i)}{(s_i, y_i)}, the columns of `S` and `Y`
#' (oldest first, newest last), and the initial matrix \eqn{\gamma I}{gamma I}, H is
#' the matrix obtained by applying the m BFGS updates
#' \deqn{H \leftarrow (I - \rho_i s_i y_i^T) H (I - \rho_i y_i s_i^T) + \rho_i s_i s_i^T,}{H <- (I - rho_i s_i y_i') H (I - rho_i y_i s_i') + rho_i s_i s_i',}
#' \eqn{\rho_i = 1 / (y_i^T s_i)}{rho_i = 1 / (y_i' s_i)}, to \eqn{\gamma I}{gamma I} from the oldest pair to
#' the newest. The two-loop recursion forms H·g in O(nm) operations without
#' forming H.
#'
#' # Exactness
#' Every sum is strictly sequential from +0.0; every multiplication,
#' addition, subtraction and division is rounded on its own, with its
#' operands in a fixed order; contraction into fused multiply-add is
#' forbidden in the source itself, so that a user's compiler flags cannot
#' switch it back on (clang's `-ffp-contract=fast`, which disregards every
#' pragma, is guarded against on x86-64 and aarch64), and a `-ffast-math`
#' build is refused.
#' NA, NaN and Inf propagate as IEEE 754 arithmetic defines; a pair with zero curvature gives an infinite
#' \eqn{\rho_i}{rho_i} and a result that is all NaN or infinite; with no pairs the
#' result is `gamma * g`.
#'
#' # Memory
#' Each product takes 3m + 2n(m+1) + n doubles from R's heap, plus converted
#' copies of non-double inputs, and keeps nothing between calls.
#'
#' @references Nocedal, J. (1980). Updating quasi-Newton matrices with limited
#'   storage. *Mathematics of Computation*, 35(151), 773–782.
#'
#'   Nocedal, J. and Wright, S. J. (2006). *Numerical Optimization*, 2nd ed.,
#'   chapters 3 and 7. Springer.
#' @seealso [lbfgs_minimize()] to minimize a function, [lbfgs_product()] for
#'   the product alone, [lbfgs_inverse_hessian()] for the model a fit ends
#'   with; `vignette("kovrin")` for a worked introduction.
#' @examples
#' # A minimization, as with optim()
#' fr <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2
#' fit <- lbfgs_minimize(c(-1.2, 1), fr)
#' fit$par
#'
#' # The product it is built on, the same bits everywhere
#' S <- cbind(c(1, 0, 0), c(0.5, 1, 0))
#' Y <- cbind(c(2, 0, 0), c(1, 3, 0.5))
#' sprintf("%a", lbfgs_product(c(1, 2, 3), S, Y, gamma = 0.25))
#' @useDynLib kovrin, .registration = TRUE
"_PACKAGE"
