# One progress line of lbfgs_minimize(control = list(trace = 1)).
trace_line <- function(iteration, f, grad_norm, step, fn_calls, gr_calls) {
  cat(sprintf("iter %5d  f = %-13.6e |g| = %-10.3e step = %-9.3g evals %d/%d\n",
              iteration, f, grad_norm, step, fn_calls, gr_calls))
}
