# A run that goes on past 50 iterations on a badly scaled problem takes an
# initial matrix from its coordinates' own secants.

test_that("a badly scaled problem is solved once the model takes a diagonal", {
  p <- badly_scaled_quadratic()
  # the same within bounds, five of them active at the minimum
  upper <- p$centre + ifelse(seq_along(p$w) %% 5 == 0, -0.001, 1)
  large <- badly_scaled_quadratic(6000)
  cases <- list(free = list(p = p, x0 = p$x0, upper = Inf, f_star = 100),
                box = list(p = p, x0 = pmin(p$x0, upper), upper = upper,
                           f_star = p$fn(pmin(p$centre, upper))),
                large = list(p = large, x0 = large$x0, upper = Inf, f_star = 100))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- lbfgs_minimize(case$x0, case$p$fn, case$p$gr, upper = case$upper,
                          control = case$p$args$control)
    # with gamma I alone: code 1 after 1000 iterations, 2e-4 above the minimum
    expect_identical(fit$convergence, 0L, label = name)
    expect_lte(fit$iterations, 60, label = name)
    expect_lte(fit$value - case$f_star, 1e-12 * case$f_star, label = name)
  }
})

test_that("the final memory applies the diagonal model on the user's scale", {
  p <- badly_scaled_quadratic()
  fit <- lbfgs_minimize(p$x0, p$fn, p$gr, control = p$args$control)
  expect_gte(fit$memory$iterations, 50)
  # With gamma I the model's diagonal is off by up to 99%.
  H <- lbfgs_inverse_hessian(fit$memory, diag(length(p$w)))
  expect_lt(max(abs(diag(H) * p$w - 1)), 1e-6)
  # a vector as each column of a matrix
  v <- seq_along(p$w) / 10
  expect_equal(lbfgs_inverse_hessian(fit$memory, v), drop(H %*% v), tolerance = 1e-12)
})
