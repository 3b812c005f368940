# The iteration log of lbfgs_minimize().

# One progress line, for control = list(trace = 1).
trace_line <- function(iteration, f, grad_norm, step, fn_calls, gr_calls) {
  cat(sprintf("iter %5d  f = %-13.6e |g| = %-10.3e step = %-9.3g evals %d/%d\n",
              iteration, f, grad_norm, step, fn_calls, gr_calls))
}

# The trace as a data frame, built directly: data.frame() would cost more
# than a short run's iterations.
trace_frame <- function(iteration, value, grad_norm, step, fn_evals, gr_evals) {
  trace <- list(iteration = iteration, value = value, grad_norm = grad_norm, step = step,
                fn_evals = fn_evals, gr_evals = gr_evals)
  attr(trace, "row.names") <- c(NA_integer_, -length(iteration))
  class(trace) <- "data.frame"
  trace
}
