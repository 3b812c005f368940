# The iteration log of lbfgs_minimize(): preallocated columns, filled a row
# an iteration and cut to length at the end.

new_trace <- function(maxit) {
  size <- min(maxit, 1e5) + 1
  list(rows = 0L, iteration = integer(size), value = numeric(size),
       grad_norm = numeric(size), step = numeric(size),
       fn_evals = integer(size), gr_evals = integer(size))
}

add_trace <- function(trace, iteration, f, g, step, counts, verbose) {
  k <- trace$rows + 1L
  if (k > length(trace$value)) {
    grow <- function(v) c(v, v[NA_integer_][seq_along(v)])
    trace[-1] <- lapply(trace[-1], grow)
  }
  grad_norm <- max(abs(g))
  trace$rows <- k
  trace$iteration[k] <- iteration
  trace$value[k] <- f
  trace$grad_norm[k] <- grad_norm
  trace$step[k] <- step
  trace$fn_evals[k] <- counts[["function"]]
  trace$gr_evals[k] <- counts[["gradient"]]
  if (verbose >= 1) {
    cat(sprintf("iter %5d  f = %-13.6e |g| = %-10.3e step = %-9.3g evals %d/%d\n",
                iteration, f, grad_norm, step, counts[["function"]],
                counts[["gradient"]]))
  }
  trace
}

finish_trace <- function(trace) {
  rows <- seq_len(trace$rows)
  as.data.frame(lapply(trace[-1], `[`, rows))
}
