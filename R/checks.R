# Argument checks of lbfgs_product(): each names the argument, what was
# expected and what came, in R's own style.

is_numeric_data <- function(x) {
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (length(dim(x)) > 2) return(sprintf("a %d-dimensional array", length(dim(x))))
  shape <- if (is.matrix(x)) "matrix" else if (is.atomic(x)) "vector" else ""
  kind <- switch(typeof(x),
    character = "a character", complex = "a complex", list = "a list",
    double = "a numeric", integer = "an integer", logical = "a logical",
    paste("an object of type", sQuote(typeof(x), FALSE))
  )
  trimws(paste(kind, shape))
}

check_rhs <- function(g) {
  if (!is_numeric_data(g) || length(dim(g)) > 2) {
    stop(sprintf("'g' must be a numeric vector or matrix, not %s", describe(g)),
         call. = FALSE)
  }
  if (is.matrix(g)) nrow(g) else length(g)
}

# Returns the pairs as a matrix with n rows: a plain vector of length n is
# one pair.
check_pairs <- function(x, name, n) {
  if (!is_numeric_data(x) || !(is.null(dim(x)) || is.matrix(x))) {
    stop(sprintf("'%s' must be a numeric matrix with %d rows, not %s",
                 name, n, describe(x)), call. = FALSE)
  }
  if (!is.matrix(x)) {
    if (length(x) != n) {
      stop(sprintf("'%s' must be a numeric matrix with %d rows, not a vector of length %d",
                   name, n, length(x)), call. = FALSE)
    }
    dim(x) <- c(n, 1L)
  } else if (nrow(x) != n) {
    stop(sprintf("'%s' must be a numeric matrix with %d rows, not %d",
                 name, n, nrow(x)), call. = FALSE)
  }
  x
}

check_gamma <- function(gamma) {
  ok <- is_numeric_data(gamma) && is.null(dim(gamma)) && length(gamma) == 1 &&
    is.finite(gamma) && gamma > 0
  if (!ok) {
    came <- if (is_numeric_data(gamma) && length(gamma) == 1) {
      format(gamma)
    } else if (is_numeric_data(gamma)) {
      sprintf("%s of length %d", describe(gamma), length(gamma))
    } else {
      describe(gamma)
    }
    stop(sprintf("'gamma' must be a single positive number, not %s", came),
         call. = FALSE)
  }
  invisible(gamma)
}
