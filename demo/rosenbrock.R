# The extended Rosenbrock function in 10,000 dimensions, minimized by
# lbfgs_minimize() with its progress shown, beside optim(method = "L-BFGS-B")
# at the same tolerances, both then timed over three runs each, in turns,
# after a first run that byte-compiles fn and gr. The convergence plot goes
# to kovrin-rosenbrock.png in the working directory.
library(kovrin)

rosenbrock <- function(x) {
  odd <- seq(1, length(x), by = 2)
  sum(100 * (x[odd + 1] - x[odd]^2)^2 + (1 - x[odd])^2)
}
rosenbrock_gr <- function(x) {
  odd <- seq(1, length(x), by = 2)
  g <- numeric(length(x))
  g[odd] <- -400 * x[odd] * (x[odd + 1] - x[odd]^2) - 2 * (1 - x[odd])
  g[odd + 1] <- 200 * (x[odd + 1] - x[odd]^2)
  g
}

start <- rep(c(-1.2, 1), 5000)
gtol <- 1e-6
ftol <- 1e7 * .Machine$double.eps

fit <- lbfgs_minimize(start, rosenbrock, rosenbrock_gr,
                      control = list(m = 5, gtol = gtol, ftol = ftol, trace = 1))
print(fit)

run_kovrin <- function() {
  lbfgs_minimize(start, rosenbrock, rosenbrock_gr, control = list(m = 5, gtol = gtol, ftol = ftol))
}
run_optim <- function() {
  optim(start, rosenbrock, rosenbrock_gr, method = "L-BFGS-B",
        control = list(lmm = 5, pgtol = gtol, factr = 1e7, maxit = 1000))
}
reference <- run_optim()
seconds <- replicate(3, c(kovrin = system.time(run_kovrin())[["elapsed"]],
                          optim = system.time(run_optim())[["elapsed"]]))
elapsed <- median(seconds["kovrin", ])
optim_elapsed <- median(seconds["optim", ])

cat("\n")
print(data.frame(
  method = c("kovrin::lbfgs_minimize", "optim L-BFGS-B"),
  value = c(fit$value, reference$value),
  fn_evals = c(fit$counts[["function"]], reference$counts[["function"]]),
  gr_evals = c(fit$counts[["gradient"]], reference$counts[["gradient"]]),
  max_abs_gradient = c(max(abs(fit$gradient)), max(abs(rosenbrock_gr(reference$par)))),
  distance_to_minimum = c(max(abs(fit$par - 1)), max(abs(reference$par - 1))),
  median_seconds = c(elapsed, optim_elapsed)
), row.names = FALSE)

grDevices::png("kovrin-rosenbrock.png", width = 800, height = 500)
plot(fit)
invisible(grDevices::dev.off())
cat("\nconvergence plot written to", file.path(getwd(), "kovrin-rosenbrock.png"), "\n")
