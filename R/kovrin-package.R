#' kovrin: exact limited-memory BFGS products
#'
#' kovrin computes the product H·g of the limited-memory BFGS (L-BFGS)
#' inverse-Hessian approximation H with a vector g by the two-loop recursion,
#' in compiled code whose results are the same bits on every platform and with
#' every compiler. [lbfgs_product()] is the function to call.
#'
#' # What H·g is
#' Given m correction pairs \eqn{(s_i, y_i)}, the columns of `S` and `Y`
#' (oldest first, newest last), and the initial matrix \eqn{\gamma I}, H is
#' the matrix obtained by applying the m BFGS updates
#' \eqn{H \leftarrow (I - \rho_i s_i y_i^T) H (I - \rho_i y_i s_i^T) + \rho_i s_i s_i^T},
#' \eqn{\rho_i = 1 / (y_i^T s_i)}, to \eqn{\gamma I} from the oldest pair to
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
#' \eqn{\rho_i} and a result that is all NaN or infinite; with no pairs the
#' result is `gamma * g`.
#'
#' # Memory
#' Each product takes 3m + 2n(m+1) + n doubles from R's heap, plus converted
#' copies of non-double inputs, and keeps nothing between calls.
#'
#' @keywords internal
#' @useDynLib kovrin, .registration = TRUE
"_PACKAGE"
