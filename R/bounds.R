# The box [lower, upper] of lbfgs_minimize(): checked, recycled to the
# length of par, each refusal naming the argument and the first offending
# index.
check_bounds <- function(lower, upper, n) {
  # No box, the defaults: nothing to check.
  if (identical(lower, -Inf) && identical(upper, Inf)) {
    return(list(lower = rep_len(-Inf, n), upper = rep_len(Inf, n)))
  }
  lower <- check_bound(lower, "lower", n)
  upper <- check_bound(upper, "upper", n)
  if (any(lower == Inf)) {
    stop(sprintf("'lower' must be below Inf, but is not at index %d", which(lower == Inf)[1]),
         call. = FALSE)
  }
  if (any(upper == -Inf)) {
    stop(sprintf("'upper' must be above -Inf, but is not at index %d", which(upper == -Inf)[1]),
         call. = FALSE)
  }
  crossed <- which(lower > upper)
  if (length(crossed)) {
    i <- crossed[1]
    stop(sprintf("'lower' must not exceed 'upper', but does at index %d (%s > %s)",
                 i, format(lower[i]), format(upper[i])), call. = FALSE)
  }
  list(lower = lower, upper = upper)
}

check_bound <- function(bound, name, n) {
  # A logical NA is let through, to be refused as a missing value below.
  numeric_data <- is.numeric(bound) || (is.logical(bound) && all(is.na(bound)))
  if (!numeric_data || is.object(bound) || length(dim(bound)) > 1) {
    stop(sprintf("'%s' must be a numeric vector, not %s", name, describe(bound)), call. = FALSE)
  }
  if (!(length(bound) %in% c(1, n))) {
    stop(sprintf("'%s' must have length 1 or %d (the length of 'par'), not %d",
                 name, n, length(bound)), call. = FALSE)
  }
  if (anyNA(bound)) {
    stop(sprintf("'%s' must not be NA or NaN, but is at index %d", name, which(is.na(bound))[1]),
         call. = FALSE)
  }
  rep_len(as.double(bound), n)
}

# Where par lies outside the box it is moved onto it, with a warning, as
# optim()'s L-BFGS-B does.
project_start <- function(par, lower, upper) {
  inside <- pmin(pmax(par, lower), upper)
  outside <- which(inside != par)
  if (length(outside)) {
    where <- paste(utils::head(outside, 5), collapse = ", ")
    if (length(outside) > 5) where <- paste0(where, ", ...")
    warning(sprintf("'par' lies outside [lower, upper] at %s %s; it is projected into the box",
                    if (length(outside) == 1) "index" else "indices", where), call. = FALSE)
  }
  inside
}
