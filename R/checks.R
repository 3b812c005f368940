# Argument checks of lbfgs_product(): each names the argument, what was
# expected and what came, in R's own style.
#
# The rule for classed inputs: numeric data under any class (a `ts`, an
# `I()`, a classed integer vector, a data frame, a factor) is refused, and
# the message names the class, so that nothing is silently read through a
# class whose methods would read it otherwise. unclass() makes it plain.

is_numeric_data <- function(x) {
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x)
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.factor(x)) return("a factor")
  if (is.object(x)) return(sprintf("an object of class '%s'", class(x)[1]))
  if (length(dim(x)) > 2) return(sprintf("a %d-dimensional array", length(dim(x))))
  shape <- if (is.matrix(x)) "matrix" else if (is.atomic(x)) "vector" else ""
  kind <- switch(typeof(x),
    character = "a character", complex = "a complex", list = "a list",
    double = "a numeric", integer = "an integer", logical = "a logical",
    paste("an object of type", sQuote(typeof(x), FALSE))
  )
  trimws(paste(kind, shape))
}

# The shape of a vector or matrix, for messages that compare two arguments.
shape_of <- function(x) {
  if (is.matrix(x)) sprintf("a %d x %d matrix", nrow(x), ncol(x))
  else sprintf("a vector of length %d", length(x))
}

check_rhs <- function(g) {
  if (!is_numeric_data(g) || length(dim(g)) > 2) {
    stop(sprintf("'g' must be a numeric vector or matrix, not %s", describe(g)),
         call. = FALSE)
  }
  if (is.matrix(g)) nrow(g) else length(g)
}

# Returns the pairs as a matrix with n rows: a plain vector of length n is
# one pair. A shape that disagrees with g is reported with both shapes.
check_pairs <- function(x, name, n, g) {
  if (!is_numeric_data(x) || !(is.null(dim(x)) || is.matrix(x))) {
    stop(sprintf("'%s' must be a numeric matrix with %d rows, not %s",
                 name, n, describe(x)), call. = FALSE)
  }
  rows <- if (is.matrix(x)) nrow(x) else length(x)
  if (rows != n) {
    stop(sprintf(paste("'g' and '%s' disagree: 'g' is %s, '%s' %s;",
                       "'%s' must have %d rows, one for each %s of 'g'"),
                 name, shape_of(g), name, shape_of(x), name, n,
                 if (is.matrix(g)) "row" else "element"), call. = FALSE)
  }
  if (!is.matrix(x)) dim(x) <- c(n, 1L)
  x
}

# One positive finite number: a plain scalar, or any length-one numeric
# without a class, such as the 1 x 1 matrix that crossprod() gives.
check_gamma <- function(gamma) {
  ok <- is_numeric_data(gamma) && length(gamma) == 1 && is.finite(gamma) && gamma > 0
  if (!ok) {
    came <- if (is_numeric_data(gamma) && length(gamma) == 1) {
      format(c(gamma))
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
