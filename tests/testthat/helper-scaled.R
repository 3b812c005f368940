# A separable quadratic whose curvatures span 10^3, under a parscale that
# spreads them to 10^7 on the working scale, started near its minimum of
# value 100: with gamma I as the initial matrix, L-BFGS crawls on it. At
# n = 6000 the model looks for a diagonal only every 50th iteration.
badly_scaled_quadratic <- function(n = 50) {
  w <- 10^seq(0, 3, length.out = n)
  centre <- seq(-1, 1, length.out = n)
  list(x0 = centre + 0.01 * (-1)^seq_len(n) / sqrt(w), w = w, centre = centre,
       fn = function(x) 100 + 0.5 * sum(w * (x - centre)^2),
       gr = function(x) w * (x - centre),
       args = list(control = list(parscale = 10^seq(-1, 1, length.out = n))))
}
