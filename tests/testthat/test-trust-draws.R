# Draws of the minimizer's fuzzer that once ended wrongly: a success short
# of the minimum, a failure at it where optim() reported success, or a wrong
# Hessian. Each is written out in full, to the last digit it was drawn with.

quadratic <- function(c_f, w, centre, f_star) {
  force(c_f); force(w); force(centre); force(f_star)
  function(x) f_star + c_f * 0.5 * sum(w * (x - centre)^2)
}
poisson <- function(size, total) function(rate) sum(size * rate - total * log(rate))
# f_star + sum(w (x - centre)^2), its parameters fixed when it is made.
separable_quadratic <- function(w, centre, f_star) {
  force(w)
  force(centre)
  force(f_star)
  function(x) f_star + sum(w * (x - centre)^2)
}

expect_near_minimum <- function(fit, fn, f_star, tolerance = 1e-6) {
  gap <- fn(fit$par) - f_star
  expect_true(fit$convergence == 0L && gap <= tolerance * max(abs(f_star), 1e-300),
              label = sprintf("convergence %d (%s), %.3g above the minimum", fit$convergence,
                              fit$message, gap))
}

# A problem run whole, and stopped by maxit at `stop_at` with a function
# that resumes the stopped run from its par and a memory; `run(par,
# control)` runs the problem with the given settings.
stopped_run <- function(run, start, stop_at) {
  first <- run(start, list(maxit = stop_at))
  list(whole = run(start, list()), first = first,
       resume = function(memory) run(first$par, list(memory = memory, maxit = 1000 - stop_at)))
}

# The resumed run ends bit for bit where the one run does.
expect_ends_as_one <- function(rest, whole, stop_at) {
  expect_true(identical(rest$par, whole$par) && identical(rest$value, whole$value))
  expect_identical(rest$iterations + as.integer(stop_at), whole$iterations)
}

test_that("within a box, differences that are all their own error are a floor", {
  # Both start at the minimum to working precision. The first has
  # components whose quotients double when the steps are halved, the
  # second a box narrower than the steps, where halving shows nothing and
  # the rounding of fn over the step the box allows is the error.
  cases <- list(
    list(fn = quadratic(1.1901534192867345e-07,
                        c(1.2306054044030403, 1.4246162160922364, 2.427511016212883,
                          1.4976557967942994, 1.3514588923095801),
                        c(-7.8770427271544622e-06, -7.3200362726456124e-06,
                          2.8993517399070949e-06, -5.4772308435784778e-06,
                          7.3707904463966826e-06), -1130.9137198421413),
         start = c(1.54145394897866e-05, -0.0012775518384262868, 7.5200968384177609e-07,
                   0.0016677442437054162, -0.00054962487638492358),
         lower = c(-3.1168624944095521e-05, -Inf, 7.5200968384177609e-07,
                   -5.902200038827283e-06, -Inf),
         upper = c(1.54145394897866e-05, -4.4437097542016031e-06, Inf, Inf,
                   3.414151084918399e-05),
         fnscale = 766.53649284623816, f_star = -1130.9137198421413),
    list(fn = quadratic(3.1832706297136104e-08,
                        c(8.4777741494020109, 4.2513898774918983, 13.319685915386158,
                          10.109049304450435),
                        c(3.3535316524610704e-05, -2.7457169752583282e-05,
                          -4.6175877598621484e-05, 2.7767726235121492e-05), 3291.6097827821109),
         start = c(3.4096461922244107e-05, -2.7457169822206805e-05, -4.6175877655824384e-05,
                   2.7767726234118598e-05),
         lower = c(-Inf, -2.7457169822206805e-05, -4.6175877655824384e-05,
                   2.7767726234118598e-05),
         upper = c(3.4096461922244107e-05, -2.7457169693823377e-05, -4.6175877276480366e-05,
                   2.7767726246878154e-05),
         fnscale = 1, f_star = 3291.6097827821109)
  )
  for (case in cases) {
    fit <- lbfgs_minimize(case$start, case$fn, lower = case$lower, upper = case$upper,
                          control = list(fnscale = case$fnscale))
    expect_near_minimum(fit, case$fn, case$f_star)
  }
})

test_that("by differences in a box, a point on the KKT conditions stays a floor", {
  # The Rosenbrock function, maximized as its negative under an fnscale,
  # in a box whose lower bound on the second parameter holds its
  # constrained optimum (a fuzzer draw). There the free component of the
  # gradient by differences is all truncation error: a check of the floor
  # that shortens the steps for that error (as without bounds with few
  # parameters) shortened them to a 64th, still refused the floor, and
  # ended the run with code 2 at that point.
  c_f <- 0.26658666922570995
  fn <- function(x) -c_f * (100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
  fit <- lbfgs_minimize(c(-1.2160413191639392, 1.0332226374692737), fn,
                        lower = c(-1.51775611480882233, 0.42816671017244912),
                        upper = c(1.117526275477378, 1.265586371171086),
                        control = list(fnscale = -310.93650139429701))
  slope <- -c_f * (-400 * fit$par[1] * (fit$par[2] - fit$par[1]^2) - 2 * (1 - fit$par[1]))
  expect_identical(fit$convergence, 0L)
  expect_identical(fit$par[2], 0.42816671017244912)
  expect_lt(abs(slope), 1e-6)
})

test_that("components of a gradient by differences that are their own error hide no descent", {
  # Poisson rates in a box: the first, at its bound, has a quotient of pure
  # rounding that swamped the steepest descent direction; the second's
  # descent, 45 per unit, was real.
  fn <- poisson(500, c(9.2650637508329129e-05, 34154365.942303628, 10045468.51137623))
  x_star <- c(1.8530127501665827e-07, 68308.731884607245, 45529.669819564915)
  fit <- lbfgs_minimize(c(1.8510455563105462e-07, 453436.82180017425, 54719.007569285932), fn,
                        lower = c(1.8510455563105462e-07, 14576.987609635076,
                                  45529.669819564915))
  expect_near_minimum(fit, fn, fn(x_star), 1e-9)
  expect_equal(fit$par[2:3], x_star[2:3], tolerance = 1e-6)
})

test_that("a badly scaled problem that defeats both searches is solved along the secant step", {
  # Rates from 7e-6 to 3546, with the gradient: the memory's direction and
  # steepest descent both found no decrease 0.056 above the minimum.
  total <- c(0.0036960936325820702, 2700.8952476742834, 1570.8108471789606, 1773054.4718597776)
  fn <- poisson(500, total)
  gr <- function(rate) 500 - total / rate
  fit <- lbfgs_minimize(c(0.00060174095196323428, 52.467595857122149, 0.10932963388870648,
                          306.30109527595408), fn, gr,
                        lower = c(7.3921872651641414e-10, 0.00054017904953485669,
                                  0.00031416216943579216, 0.35461089437195553))
  expect_near_minimum(fit, fn, fn(total / 500), 1e-12)
})

test_that("differences whose steps are too long for the problem are shortened", {
  # The Rosenbrock function in a box, by differences on a parscale of 18
  # and 5: near the minimum the truncation of the quotients hid a descent
  # that the steps a quarter as long show.
  fn <- function(x) 339.32753085858513 * (100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
  start <- c(-0.91861375352178731, 1.4304932457565491)
  fit <- lbfgs_minimize(start, fn, lower = c(-6.6476879730058496, 0.46471688807114875),
                        upper = c(8.2548731383873353, 1.7625225109429741),
                        control = list(parscale = c(17.830900916136748, 4.7004032253372081)))
  expect_true(fit$convergence == 0L && fn(fit$par) <= 1e-8 * fn(start),
              label = sprintf("convergence %d, value %.3g", fit$convergence, fn(fit$par)))
})

test_that("a minimum of value 0 far from the origin is reached to a few units in the last place", {
  # In a box about 1e-11 wide at -4.9 and -5: the rounding level once
  # counted a thousand units in the last place of every coordinate and
  # called a point 300 of them away the minimum.
  centre <- c(-4.8655551768519514, -5.0108489182657951)
  w <- c(2.9364682097497883, 1.5292180479087036)
  fn <- quadratic(7.7055386147653259e-07, w, centre, 0)
  gr <- function(x) 7.7055386147653259e-07 * w * (x - centre)
  start <- c(-4.8655551768499379, -5.0108489181980618)
  fit <- lbfgs_minimize(start, fn, gr, lower = c(-4.8655551768733138, -5.0108489183408125),
                        upper = start,
                        control = list(parscale = c(0.085836929581171464, 7.7002015148718241)))
  resolved <- fn(centre + 4 * .Machine$double.eps * abs(centre))
  expect_true(fit$convergence != 0L || fn(fit$par) <= 1e-8 * fn(start) + resolved,
              label = sprintf("convergence %d, value %.3g", fit$convergence, fn(fit$par)))
})

test_that("the rounding level of a huge fn does not overflow into a floor", {
  centre <- c(-7175.8226143681486, 4588.352694304016)
  w <- c(3.1963917680568565, 22420.087949967867)
  big <- 4.7103164759203917e+291
  fn <- quadratic(15935403.424413368, w, centre, 0)
  gr <- function(x) 15935403.424413368 * w * (x - centre)
  start <- c(-8692.0585728495298, 4495.1144689848106)
  fit <- lbfgs_minimize(start, function(x) big * fn(x), function(x) big * gr(x),
                        lower = c(-19847.364516458983, -Inf),
                        upper = c(5495.7192877226862, 17850.40523351002))
  expect_true(fit$convergence != 0L || fn(fit$par) <= 1e-8 * fn(start),
              label = sprintf("convergence %d, value %.3g", fit$convergence, fn(fit$par)))
})

test_that("a search whose first trial nears the largest doubles is judged without NaN", {
  # Poisson rates with fn scaled by 1.5e151: the flatness test's square of
  # the slope and four times the curvature both overflow there.
  total <- c(10.705655244068691, 16.240840885177448, 5.8661607519882413e-06, 417.69754244336809)
  big <- 1.4984408085609612e+151
  fn <- poisson(500, total)
  fit <- lbfgs_minimize(c(0.03493088969836497, 0.043187549789896508, 2.3075653744230321e-07,
                          0.54524550924554949),
                        function(x) big * fn(x), function(x) big * (500 - total / x),
                        lower = c(0.00050713006464816145, 0.0024804815838578242,
                                  1.6270604404049501e-10, 0.04987261231924818))
  expect_true(fit$convergence %in% 0:2)
  expect_true(fit$convergence != 0L || fn(fit$par) - 616.57669501407065 <= 1e-6 * 616.57669501407065)
})

test_that("the search interpolates along slopes whose squares overflow", {
  # A logistic fit of 3 parameters on raw covariates (condition 7e12),
  # with fn times 3.8e201 (a fuzzer draw): the slopes along the search
  # reached 1e204, the cubic's square of them overflowed, every trial
  # bisected instead, and 20 halvings fell short of the step of 1e-9 that
  # the stiff direction allowed. The run stopped with code 0 at 2.4e-4
  # (relative) above the minimum.
  case <- readRDS(test_path("fixtures", "huge-logistic.rds"))
  model <- regression_nll(case$X, case$y, poisson = FALSE)
  fit <- lbfgs_minimize(c(0, 0, 0), function(b) case$big * model$fn(b),
                        function(b) case$big * model$gr(b))
  above <- model$fn(fit$par) - case$f_star
  expect_identical(fit$convergence, 0L)
  expect_lt(above, 1e-6 * case$f_star)
})

test_that("with a gradient, a failed search near a minimum of value 0 can end the run as converged", {
  # A logistic fit on raw covariates all but separated (a fuzzer draw),
  # from f 1.5e5 down to 4e-14, where f* is 4.6e-15: gr's 1 - p rounds to
  # 0 in most terms there, its error is beyond its size, and every search
  # failed. The model's predicted decrease, what the searches found and
  # the secants' prediction are all far within dtol of the decrease
  # achieved, as the stop on the predicted decrease asks after a step; the
  # run ended with code 2.
  case <- readRDS(test_path("fixtures", "small-value-logistic.rds"))
  model <- regression_nll(case$X, case$y, poisson = FALSE)
  fit <- lbfgs_minimize(case$start, model$fn, model$gr)
  expect_identical(fit$convergence, 0L)
  expect_match(fit$message, "decrease achieved")
  expect_lt(model$fn(fit$par) - case$f_star, 1e-12 * (model$fn(case$start) - case$f_star))
})

test_that("a flat search is judged on its shortest trial that rose beyond rounding", {
  # A logistic fit of 3 parameters on raw covariates (a fuzzer draw) at its
  # minimum, where fn rounds 20 times beyond its value's level. The
  # steepest descent search's first trial, a unit step, lies where fn is
  # far from quadratic: the parabola through it left 1.5e-10 to find, above
  # the rounding, where the trials a thousand times shorter, which still
  # rose like the square of the step, leave 1.5e-11. The run ended with
  # code 2 (optim() reported success).
  case <- readRDS(test_path("fixtures", "curved-floor-logistic.rds"))
  model <- regression_nll(case$X, case$y, poisson = FALSE)
  fit <- lbfgs_minimize(case$start, model$fn, model$gr)
  expect_identical(fit$convergence, 0L)
  expect_lt(model$fn(fit$par) - case$f_star, 1e-9 * case$f_star)
})

test_that("a soft parameter far from its minimum is not hidden by a stiff one", {
  # Poisson rates from 8e-6 to 8e4 by differences under a parscale: the
  # gradient on the working scale is led by the smallest rate, whose bound
  # stops every search along it, while the largest, 70 times its minimum,
  # has a relative gradient of 2e7; a flat search had called the start a
  # minimum, 6 times |f*| above it.
  total <- c(4.1069950755669651e-05, 4.6970221172781867, 385511.24385692074)
  fn <- poisson(5, total)
  fit <- lbfgs_minimize(c(3.500066107305161e-05, 16.477101679986642, 5201961.8285608124), fn,
                        lower = c(1.1691997242117271e-06, 0.012527534870434823,
                                  8020.6749596409772),
                        control = list(parscale = c(3.4791712912234978, 43.634500714893385,
                                                    0.010820316924124419)))
  expect_near_minimum(fit, fn, -3952598.5092514567)
})

test_that("secants come from older pairs where the newest did not move a coordinate", {
  # Near a minimum the steps become too short to move every coordinate.
  S <- cbind(c(1, 2, 3), c(0.5, 0, 1))
  Y <- cbind(c(2, 8, 3), c(1, 0, 1))
  g <- c(0.1, 0.2, 0.3)
  expect_identical(kovrin:::secant_decrease(g, S[, 2], Y[, 2]), Inf)
  expect_equal(kovrin:::memory_secant_decrease(g, S, Y, 2L),
               sum(g^2 * c(0.5, 2 / 8, 1)) / 2)
  # and nowhere a secant: infinite
  expect_identical(kovrin:::memory_secant_decrease(g, S[, 2, drop = FALSE],
                                                   Y[, 2, drop = FALSE], 1L), Inf)
})

test_that("the directions the pairs leave out, or show faintly, are those of Y", {
  # Steps all but parallel (a soft valley beside a stiff direction), whose
  # gradient changes span the other directions with the differences' error
  # alone: a thousandth of the largest singular value, which the threshold
  # of a ten-thousandth counts as explored, and a hundredth does not.
  Y <- cbind(c(1, 0, 0), c(1, 1e-3, 0), c(1, 0, 2e-3))
  g <- c(1, 2, 3)
  expect_null(kovrin:::unexplored_gradient(g, Y, 3L, 5L))
  faint <- kovrin:::faint_gradient(g, Y, 3L)
  expect_length(faint, 2L)
  # the least singular value first; together, g off the leading direction
  u <- svd(Y)$u
  expect_equal(faint[[1]], u[, 3] * sum(u[, 3] * g))
  expect_equal(faint[[1]] + faint[[2]], g - u[, 1] * sum(u[, 1] * g))
  # In a box with no free variable, there is nothing to probe: no error
  # (an escaped one the fuzzer found, "a dimension is zero").
  none <- Y[0L, , drop = FALSE]
  expect_null(kovrin:::unexplored_gradient(numeric(0), none, 3L, 5L))
  expect_null(kovrin:::faint_gradient(numeric(0), none, 3L))
})

test_that("a Hessian keeps its curvature in a box and on a parscale", {
  # Poisson rates far below their parscale (the steps of the columns were
  # as long as the first rate), and a quadratic whose start is its minimum
  # on two bounds, where fn is 1e7 times its change over the parameters'
  # sizes (the columns' gradients were rounding).
  rates <- list(fn = poisson(500, c(0.0094473337213131833, 3.6433550313496239)),
                start = c(0.00049394709902683448, 0.014945274432380206),
                lower = c(1.8894667442626367e-09, 7.2867100626992481e-07), upper = Inf,
                parscale = c(3.0766114130947084, 54.651871211235239),
                curvature = function(x) c(0.0094473337213131833, 3.6433550313496239) / x^2)
  w <- c(15.755698417955987, 13.087589028919767, 11.031217017553548)
  flat <- list(fn = quadratic(52.926454235955049, w,
                              c(4.1815612154953427e-06, 4.9571704081519113e-07,
                                -8.2057593552709848e-06), -69.138220005294684),
               start = c(4.2745844868080969e-06, -2.0251948469292085e-06, -0.087166102403544943),
               lower = c(-Inf, -2.0251948469292085e-06, -Inf),
               upper = c(4.2745844868080969e-06, Inf, -8.183471096830082e-06),
               parscale = c(1, 1, 1), curvature = function(x) 52.926454235955049 * w)
  # With the gradient, rates far below their parscale: columns over steps as
  # long as the rates themselves had curvatures 60 times too large.
  total <- c(0.002104462121722132, 329952.92725781555, 0.0014374250240846479, 14144.694839807929)
  graded <- list(fn = poisson(5, total), gr = function(rate) 5 - total / rate,
                 start = c(0.0010522811920443407, 29531.030582614087, 8.4615436270936337e-06,
                           1200.4848709546445),
                 lower = c(4.2089242434442648e-08, 6.5990585451563106, 2.8748500481692961e-08,
                           0.28289389679615862), upper = Inf,
                 parscale = c(42.846437230765602, 0.0366050062006597, 47.766685907883563,
                              1.6514867837303786),
                 curvature = function(x) total / x^2)
  # By differences, a quadratic on two bounds with fn 1e9 times its change
  # over the differences' steps: noise until the steps are 10^5 times as long.
  w4 <- c(22.910834619235672, 215.69937689815941, 4.1419826790092777, 14.990838435803948)
  noisy <- list(fn = quadratic(0.0078078330680508845, w4,
                               c(3.8429708588715328e-06, -6.9769875877521401e-06,
                                 9.8939338826873515e-08, -1.1115899297790645e-05),
                               294.39956397368479),
                start = c(-5.5504708310148004e-07, -1.5423691302104331e-05,
                          -0.00085623425146153973, -1.6249124040641195e-05),
                lower = c(-5.5504708310148004e-07, -1.5423691302104331e-05, -Inf,
                          -1.6249124040641195e-05),
                upper = c(Inf, 1.4697161266000525e-06, 1.1131000932789851e-06,
                          -5.9826745549400966e-06),
                parscale = rep(1, 4), curvature = function(x) 0.0078078330680508845 * w4)
  # One rate alone, whose parscale is one number as a scaled run's is
  # (the columns on the working scale went back unscaled).
  rate <- list(fn = poisson(500, 0.0094473337213131833), start = 0.00049394709902683448,
               lower = 1.8894667442626367e-09, upper = Inf, parscale = 3.0766114130947084,
               curvature = function(x) 0.0094473337213131833 / x^2)
  for (case in list(rates, flat, graded, noisy, rate)) {
    fit <- lbfgs_minimize(case$start, case$fn, case$gr, lower = case$lower, upper = case$upper,
                          control = list(parscale = case$parscale), hessian = TRUE)
    expect_identical(fit$convergence, 0L)
    expect_equal(diag(fit$hessian), case$curvature(fit$par), tolerance = 0.01)
  }
})

test_that("without bounds, differences too coarse near the minimum still find it", {
  # The Rosenbrock function by differences on a parscale of 0.19 and 4.3:
  # truncation in the quotients once vetoed success at 4e-16, where the
  # extrapolated gradient left 1e-21 to find (optim stops at 3e-10).
  fn <- function(x) 7.4985364424062588 * (100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
  start <- c(-0.98029518351001965, 0.85800206505203724)
  fit <- lbfgs_minimize(start, fn,
                        control = list(parscale = c(0.18523236612781413, 4.2573997575660316)))
  expect_true(fit$convergence == 0L && fn(fit$par) <= 1e-8 * fn(start),
              label = sprintf("convergence %d, value %.3g", fit$convergence, fn(fit$par)))
})

test_that("fn that is not finite at some difference points is no internal error", {
  # -c log(x) on x >= 1.2e-5 (no minimum) by differences under a parscale,
  # fn NaN at a seventh of its calls: a shortened gradient with NaN in it
  # reached an if().
  for (seed in 1:10) {
    set.seed(seed)
    fn <- function(x) if (stats::runif(1) < 0.15) NaN else -0.048326185777186219 * log(x)
    result <- tryCatch(
      lbfgs_minimize(0.00060437215522781654, fn, lower = 1.1643603350627928e-05,
                     control = list(parscale = 0.011185600714823029), hessian = TRUE),
      error = function(e) conditionMessage(e))
    if (is.character(result)) expect_match(result, "^'fn' must")
    else expect_true(result$convergence != 0L)
  }
})

test_that("a search that leaves out a coordinate says nothing of its flatness", {
  # Poisson rates with the gradient under a parscale and fnscale: the
  # first rate had not moved from its start, 220 from its minimum, while
  # the secant search (which has no curvature for it) saw only rounding.
  total <- c(6188481.3210235527, 0.001138342804730444, 2.67937555586284)
  fn <- poisson(500, total)
  fit <- lbfgs_minimize(c(12597.014126057869, 3.791238333965407e-07, 0.04352110687904532),
                        fn, function(rate) 500 - total / rate,
                        lower = c(1.2376962642047105, 2.276685609460888e-10,
                                  5.3587511117256799e-07),
                        control = list(parscale = c(0.015410995282483469, 48.273153110443459,
                                                    1.6886193909511467),
                                       fnscale = 0.00019676085963078068))
  best <- fn(total / 500)
  expect_true(fit$convergence != 0L || fn(fit$par) - best <= 1e-6 * abs(best),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence,
                              fn(fit$par) - best))
})

test_that("a continuation goes on with the difference steps its run had shortened", {
  # Three Poisson rates in a box by differences under a parscale: the
  # steps are shortened within the first 22 of 28 iterations; a run
  # stopped there and continued from its memory must end where the one run
  # does, which it does not where the memory's step factor is left out.
  fn <- poisson(50, c(30.276807959682614, 237947.43141489953, 0.012971868446645969))
  start <- c(0.28675198597867158, 8213.8306160376851, 1.1398029837754798e-05)
  lower <- c(0.0076831538828827832, 47.148406548818876, 1.5708596831603733e-07)
  parscale <- c(27.851652315800006, 36449.114604389833, 3.7583375334658382e-06)
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, fn, lower = lower, control = c(list(parscale = parscale), control))
  }, start, 22)
  expect_lt(runs$first$memory$step_factor, 1)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 22)
  unshortened <- runs$first$memory
  unshortened$step_factor <- 1
  expect_false(identical(runs$resume(unshortened)$par, runs$whole$par))
})

test_that("a continuation goes on with the sums of f its last gradient's quotients took", {
  # A parabola with a well 2.6e-5 wide beside its vertex, by differences
  # with one pair: stopped after 4 iterations, the continued run's first
  # search fails, and the test for wells narrower than the steps takes the
  # sums of f that the quotients of the gradient at x took, with no
  # gradient taken there again. Without them in the memory, it is not
  # asked, and the continued run ends elsewhere.
  w <- 2.5653978320881368e-05
  centre <- 100.00004452551228
  well <- function(x) (x[1] - 100)^2 + (x[2] - 3)^2 - 50 * exp(-0.5 * ((x[1] - centre) / w)^2)
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, well, control = c(list(m = 1), control))
  }, c(71.115410537458956, -4.0837055910378695), 4)
  expect_length(runs$first$memory$gradient_sums, 2L)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 4)
  unsummed <- runs$first$memory
  unsummed$gradient_sums <- NULL
  expect_false(identical(runs$resume(unsummed)$par, runs$whole$par))
})

test_that("a continuation goes on stepping a parameter far below its size by its own size", {
  # By differences, a parameter falling from 1 to its minimum at 1e-5:
  # from the fifth iteration on it is stepped by its own size as well, and
  # a run continued from there must do so too to end where the one run does.
  fn <- function(x) if (any(x < 0)) NaN else 1000 * x - 0.01 * log(x)
  runs <- stopped_run(function(par, control) lbfgs_minimize(par, fn, control = control), 1, 5)
  expect_true(runs$first$memory$sized)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 5)
  unsized <- runs$first$memory
  unsized$sized <- FALSE
  expect_false(identical(runs$resume(unsized)$par, runs$whole$par))
})

test_that("a slope the short step's rounding cannot tell from the long step's is decided between them", {
  # Poisson rates by differences under a parscale that puts the first 4e4
  # times below its typical size (a draw of the fuzzer): the long step's
  # slope was truncation, 400 times the true one, of either sign, and the
  # short step's rounding too large to show it. The run ended with code 2
  # (optim: 0), or at the lower bound with the wrong sign of the slope.
  total <- c(1.0618378727665143e-04, 5.8081228168664544e+04, 1.1921975529009676e+04)
  fn <- poisson(50, total)
  fit <- lbfgs_minimize(c(1.3457466445019126e-05, 2.0893131879677007e+03, 4.6698151341550201e+03),
                        fn, lower = c(6.4391204003455308e-08, 2.4058036905149561e+02,
                                      1.5215966907111998e+01),
                        control = list(parscale = c(79.688304405698616506, 0.449017337662090066,
                                                    0.078194516829917765),
                                       fnscale = 2.1236291574441002))
  best <- fn(total / 50)
  expect_identical(fit$convergence, 0L)
  expect_lte(fn(fit$par) - best, 1e-10 * abs(best))
  expect_equal(fit$gradient[1], 50 - total[1] / fit$par[1], tolerance = 0.05)
})

test_that("a failed search along steepest descent is tried again in the parameters' logarithms", {
  # Two Poisson rates with a gradient under a parscale (a draw of the
  # fuzzer): the tiny second rate led the gradient and every search failed,
  # with the first rate still at its start, 60 times its optimum: code 2 at
  # 6.5 times |f*| above the minimum.
  total <- c(5.5173186745009618e+04, 8.5663437534131778e-05)
  fn <- poisson(5, total)
  fit <- lbfgs_minimize(c(6.4964966592118645e+05, 2.9616457128750488e-07), fn,
                        function(rate) 5 - total / rate,
                        lower = c(1.1034637349001923e+00, 1.7132687506826356e-09),
                        control = list(parscale = c(0.017827031627964528, 97.208189178613807258)))
  best <- fn(total / 5)
  expect_identical(fit$convergence, 0L)
  expect_lte(fn(fit$par) - best, 1e-10 * abs(best))
  expect_equal(fit$par[1], total[1] / 5, tolerance = 1e-6)
})

test_that("secants from steps of a few ulps confirm no floor with differences", {
  # Three Poisson rates by differences under a parscale (a draw of the
  # fuzzer). The tiniest rate's slope, over too long a step, took the
  # second rate's place in the model, and the second stayed at its start,
  # 4 times its optimum: its secant from steps of 10 ulps, over the
  # rounding of the differences, confirmed that nothing was left (code 0,
  # 2e-4 of |f| above the minimum). Before, the first rate ended at its
  # bound, 98% below its optimum.
  total <- c(7.9936702122062554e-07, 1.9794760679970202e+00, 4.3411268068572945e+03)
  fn <- poisson(50, total)
  lower <- c(3.2778607221194272e-10, 3.7346880645472535e-02, 1.1905369074992723e+02)
  fit <- lbfgs_minimize(c(3.2778607221194272e-10, 1.5529655090466019e-01, 1.1905369074992723e+02),
                        fn, lower = lower,
                        control = list(parscale = c(99.524907821428612920, 0.010455828237936783,
                                                    1.748552411097814563)))
  optimum <- pmax(total / 50, lower)
  expect_identical(fit$convergence, 0L)
  expect_lte(fn(fit$par) - fn(optimum), 1e-12 * abs(fn(optimum)))
  expect_equal(fit$par, optimum, tolerance = 1e-3)
})

test_that("the Hessian by differences takes no slope from outside its own steps", {
  # Four Poisson rates by differences with the Hessian (a draw of the
  # fuzzer): where a gradient's component came out exactly 0 at one of a
  # column's points, a slope over a step half the size of the rate was put
  # in its place, and the first curvature came out 400 times too large.
  total <- c(1.0488310820036473e-01, 7.1624100493755736e+02, 2.3979918765489757e+06,
             4.7509826141646002e+01)
  fn <- poisson(500, total)
  fit <- lbfgs_minimize(c(8.6199268870517761e-05, 9.0948980245889710e-01, 2.6421040142284835e+02,
                          2.4761958885049708e-02), fn,
                        lower = c(2.0976621640072948e-08, 1.4324820098751147e-04,
                                  4.7959837530979516e-01, 9.5019652283292005e-06),
                        hessian = TRUE)
  expect_identical(fit$convergence, 0L)
  expect_equal(diag(fit$hessian), total / fit$par^2, tolerance = 0.01)
})

test_that("a soft coordinate beside a stiff one keeps the secant of the last step that moved it", {
  # A Poisson rate and a location with a gradient under a parscale (a draw
  # of the fuzzer): the rate's curvature, 2e14 times the location's on the
  # working scale, led every search, and the newest pairs no longer moved
  # the location, so the secant step left it out. The location stayed at
  # its start, 1e-4 of its way to the optimum: code 0 at 5e-6 of |f| above
  # the minimum.
  total <- 9.5662879365565841e-06
  c_mu <- 2.0929912575564026e-03
  centre <- 6.6844516945807511e-04
  fn <- function(p) 500 * p[1] - total * log(p[1]) + c_mu * (p[2] - centre)^2
  gr <- function(p) c(500 - total / p[1], 2 * c_mu * (p[2] - centre))
  fit <- lbfgs_minimize(c(1.2497177978322671e-09, 5.2143933002257643e-08), fn, gr,
                        lower = c(1.9132575873113169e-12, -Inf),
                        control = list(parscale = c(0.064778654608459663, 0.010783310105452429)))
  expect_near_minimum(fit, fn, fn(c(total / 500, centre)), 1e-12)
  expect_equal(fit$par[2], centre, tolerance = 1e-6)
})

test_that("after a flat steepest descent search, the coordinates the secants see more on are searched", {
  # Three Poisson rates and a location started at 0, by differences under a
  # parscale and fnscale (a draw of the fuzzer): the stiffest rate led
  # steepest descent, whose failed search looked flat, while the location
  # had not moved from its start and its secant showed a decrease far above
  # rounding: code 0 at 9e-5 of |f| above the minimum.
  total <- c(36.04030453635498787, 0.98965379381572061, 0.10404456147126140)
  c_mu <- 0.003498596710532674
  centre <- -1.9051687211759765
  fn <- function(p) sum(500 * p[1:3] - total * log(p[1:3])) + c_mu * (p[4] - centre)^2
  fit <- lbfgs_minimize(c(3.3244625624705433e-02, 1.4136348154909922e-02, 4.0938182972801949e-05,
                          0), fn,
                        lower = c(7.2080609072709983e-06, 1.9793075876314415e-07,
                                  2.0808912294252281e-08, -Inf),
                        control = list(parscale = c(4.350302348405781672, 24.275906770384846567,
                                                    39.483560370504143577, 0.089348450824637771),
                                       fnscale = 0.073648213486383757))
  expect_near_minimum(fit, fn, fn(c(total / 500, centre)), 1e-12)
  expect_equal(fit$par[4], centre, tolerance = 1e-6)
})

test_that("where the searches cleared the pairs, the pairs last cleared say what to search", {
  # A stiff coordinate beside three soft ones started at 0, in a box by
  # differences under a parscale: the failed searches cleared the pairs
  # and shortened the steps, and on the iterations taken again from the
  # same point there were no pairs to show the soft coordinates unmoved,
  # so no search was made on them: code 0 at 1% of f above the minimum.
  w <- c(51873722851838.695, 0.00038261663294754004, 0.0002079977305639489,
         0.0062840715363221755)
  centre <- c(-0.87044320883029613, 0.019890215216983028, 0.0073129439145734228,
              -3.99404333569391)
  fn <- function(x) 9.1515633180064473 + sum(w * (x - centre)^2)
  fit <- lbfgs_minimize(c(-0.87043828705781512, 0, 0, 0), fn,
                        lower = c(-0.87192594746586527, -0.023254437217305753,
                                  -0.0302166800602915, -8.3429291236707641),
                        control = list(parscale = c(80.991642619382773, 3.4785040069297111,
                                                    2.5674872486106408, 0.11013975666041782)))
  expect_near_minimum(fit, fn, fn(centre), 1e-12)
})

test_that("a flat search that secants on every coordinate contradict is searched again", {
  # Four Poisson rates and a location, fn 5e259 times their
  # log-likelihood, by differences under a parscale (a draw of the fuzzer):
  # steepest descent, led by the stiffest rate, rose within the rounding
  # level of its slope's reach; every coordinate was left to search, the
  # one with a secant showing far more than rounding on it, but a search
  # was made only where some were not: code 0 at 1e-4 of f above the
  # minimum.
  total <- c(1530.2025949326323, 2.0101656259634549e-05, 19183464.568162996,
             1.3563818083841032e-05)
  big <- 5.3891137185706708e+259
  fn <- function(p) {
    big * (sum(500 * p[1:4] - total * log(p[1:4])) +
             354.54282086815834 * (p[5] - 0.00040200818632236501)^2)
  }
  lower <- c(0.80222803866068737, 3.9716544997251103e-09, 908.36678890044288,
             6.7572474401250072e-08, -Inf)
  fit <- lbfgs_minimize(c(1.4457828561727892, 7.2387062372332116e-07, 40171.802907980549,
                          6.7572474401250072e-08, 0), fn, lower = lower,
                        control = list(parscale = c(0.11547172219584831, 40.120700725874862,
                                                    0.023449552711790951, 0.79110875015389115,
                                                    0.010021995046476443)))
  x_star <- c(pmax(total / 500, lower[1:4]), 0.00040200818632236501)
  expect_near_minimum(fit, function(p) fn(p) / big, fn(x_star) / big, 1e-6)
})

test_that("by differences, a soft coordinate behind stiff ones is not taken for a minimum", {
  # Separable quadratics with curvatures 1e4 to 1e14 beside 1e-6 to 1, by
  # differences: each ended with code 0 while a soft coordinate was far
  # from its minimum (a relative gap in f of 1e-5 to 1e-3). The first two,
  # without bounds, had one that no step had moved (steepest descent along
  # the stiff ones looked flat, and a step that left fn unchanged was taken
  # for the floor); in the next two the soft coordinates' gradient changes
  # were the differences' rounding, whose secants showed a curvature that
  # was not there; the last, in a box, took the rounding of a gradient
  # change at the smaller of its two values of f.
  cases <- list(
    list(w = c(2891666.2743574353, 32300625883.251869, 0.012055129356256158,
               4.2384523750189243e-06),
         centre = c(-0.80222305185279219, -19.63835361703077, -0.011098321651744045,
                    3.4779088606662381),
         f_star = -28.792463894185911,
         start = c(-0.80232044703403227, -19.637766345365151, 1.3041924745910367,
                   3.5086895578537116),
         control = list(parscale = c(1.6942495262351915, 38.373258553373297,
                                     0.027013972894354994, 0.62679417140196814))),
    list(w = c(1993565.4890348667, 2.2289252525196882e-06, 0.15962106184896305),
         centre = c(-0.055258702034932411, 0.026091944737650818, 0.0406352294330753),
         f_star = 4.4768130327915312,
         start = c(-0.050875810635073626, -2.3021582256375948, 0.038493339896828918),
         control = list(parscale = c(0.089170298172043694, 0.015899330878512506,
                                     0.099457114552941206))),
    list(w = c(501878.22197011369, 120369006.23337209, 2.9083906030799827e-06),
         centre = c(0.0061210898301606934, -0.0038726297760358777, 37.317875970600213),
         f_star = -49.974848470420355,
         start = c(0.51518046984705956, -0.0075825799294827884, 0), control = list()),
    list(w = c(82998610.928552285, 6.0715339357871012e-05, 0.00011075083889538855),
         centre = c(0.012898472406410363, 0.19619822449722163, -0.0034076348102320547),
         f_star = -1.7346893640553749,
         start = c(0.013061703809528634, 0.19718701518812706, 0.49536616662177457),
         control = list(fnscale = 0.3227891331985191)),
    list(w = c(290523294671.28094, 0.0062874482709382833, 1.4360390201202756e-05),
         centre = c(57.766817999060521, -0.15861223618152484, -0.18555325306567361),
         f_star = 0.0082529011988120068, start = c(57.766941033599991, 0, 0),
         lower = c(57.765280053093058, -0.7670506691222625, -5.1497056237973498),
         control = list())
  )
  for (case in cases) {
    fn <- separable_quadratic(case$w, case$centre, case$f_star)
    lower <- if (is.null(case$lower)) -Inf else case$lower
    fit <- lbfgs_minimize(case$start, fn, lower = lower, control = case$control)
    expect_near_minimum(fit, fn, case$f_star, 1e-8)
  }
})

test_that("at the minimum by differences under a parscale, the secants can confirm the floor", {
  # A separable quadratic with curvatures from 0.09 to 7e11 (a draw of a
  # test of such problems): at the minimum, both searches failed and the
  # second halving of the difference steps looked like truncation, whose
  # extrapolated gradient the model, far off on so badly scaled a problem,
  # took for a decrease of 1e-11 (the tests accept 2e-14): code 2, where the
  # secants put it below rounding.
  w <- c(733662721413.52124, 1942277.8882399097, 0.088878215747815043)
  centre <- c(-0.00028606009801393262, 0.071384057442781729, -9.537718963963643)
  f_star <- 0.01800171412218117
  fn <- function(x) f_star + sum(w * (x - centre)^2)
  fit <- lbfgs_minimize(c(-0.00046648498645454075, 0.076303729350176125, -9.539989984653749), fn,
                        control = list(parscale = c(12.27921193059672, 3.4960827585149521,
                                                    0.021714421551941275)))
  expect_near_minimum(fit, fn, f_star, 1e-8)
})

test_that("within bounds by differences, a stop the newest secants cannot confirm is searched for", {
  # Where the predicted decrease test is held back only by coordinates on
  # which the newest pair's gradient changes are the differences' rounding,
  # a search along steepest descent on those coordinates decides (first as
  # it is, then in their relative sizes). Two Poisson rates 7 orders of
  # magnitude apart under a parscale (a draw of the fuzzer) ended with code 2
  # at their maximum likelihood, where optim() succeeded. With the first
  # of those searches alone, a separable quadratic with curvatures from
  # 1e-5 to 4e11 on the working scale ended with code 0 with its softest
  # coordinate at -0.97 for an optimum of 0.004 (1.5e-5 of f above the
  # minimum): a stiffer coordinate without a secant led it.
  total <- c(4838.1431637787719, 0.00082379859145518858)
  fn <- poisson(5, total)
  fit <- lbfgs_minimize(c(59350.782742918091, 2.9813156874482823e-05), fn,
                        lower = c(0.096762863275575442, 1.647597182910377e-08),
                        control = list(parscale = c(98.986965631789744, 11.768240681886676)))
  expect_near_minimum(fit, fn, fn(total / 5), 1e-12)

  w <- c(131282578343.51874, 86235715.637327805, 88794.061675640158, 0.00011149403545793594,
         0.031068158768510094)
  centre <- c(-0.010337567812952654, 0.00055974423281842669, -0.0026734831161751302,
              0.0044683557386247814, 36.607552950553796)
  f_star <- 6.7625540000205273
  fn <- function(x) f_star + sum(w * (x - centre)^2)
  fit <- lbfgs_minimize(c(-0.010396088115634033, 0.00053768945694838727, -0.0031478547670620986,
                          -1.1761521236745338, 40.818722428795716), fn,
                        lower = c(-87.667384028765966, -0.58629428137997019, -0.11458601897300316,
                                  -1.8404147579920562, 36.191587747385036),
                        control = list(parscale = c(1.2960368590856961, 4.2433495030666899,
                                                    0.8194235306757659, 0.21064966890388001,
                                                    1.4063694184130184),
                                       fnscale = 0.59719924866278262))
  expect_near_minimum(fit, fn, f_star, 1e-8)
})

test_that("a failed search whose rises show a curvature far beyond the slope's reach is a floor", {
  # Two Poisson rates with a gradient, both started on their lower bounds
  # (a draw of the fuzzer): the first is held there, the second's optimum
  # lies 4e-5 of its size above it, 5e-13 below f, far under f's rounding. The first
  # trial of steepest descent, a unit step, lay where fn is all but linear
  # in the rate, and its parabola took the curvature for a mild one: code
  # 2 at the minimum, where optim() succeeded. The trials the search
  # backtracked through rose ever more steeply towards the bound.
  total <- c(36646.416374940163, 6.0847055695441513e-05)
  fn <- poisson(500, total)
  gr <- function(rate) 500 - total / rate
  start <- c(92.718372072275429, 1.2168914744549963e-07)
  fit <- lbfgs_minimize(start, fn, gr, lower = start)
  expect_near_minimum(fit, fn, fn(c(start[1], total[2] / 500)), 1e-12)
  # A rise in proportion to the step is a gradient that is wrong: no floor.
  expect_identical(lbfgs_minimize(1, function(x) x, function(x) -1, lower = 0)$convergence, 2L)
})

test_that("a continuation takes the step its run had found on hidden coordinates", {
  # Separable quadratics by differences, without bounds and within them:
  # the iteration the run stopped at (maxit) had found a step on the
  # coordinates the newest secants could not vouch for, to be taken next.
  # The memory keeps it (and, within bounds, that the run was then to go
  # on along steepest descent), so that the continuation ends where the
  # one run does; without them, it does not.
  cases <- list(
    list(w = c(4519460.8788049296, 0.00017090052537840301, 0.00273602574810013),
         centre = c(0.0027084289061797399, 0.013630335405784099, 0.0031656030881401201),
         f_star = 20.27495649698,
         start = c(0.0027017964320190601, 0.449564910751723, 0.00348967223108335),
         lower = -Inf, stop_at = 2L),
    list(w = c(37207106.7891711, 0.59684875132216997, 6.2263283485654698e-06),
         centre = c(-38.544103015303001, 0.0233424444815661, 0.077641292178397603),
         f_star = -0.062627002884545105,
         start = c(-38.582918391787601, 1.81512211215146, 0.077853428268000305),
         lower = c(-38.5841027131275, -2.58892184862587, -44.447069676412902), stop_at = 4L)
  )
  for (case in cases) {
    fn <- separable_quadratic(case$w, case$centre, case$f_star)
    whole <- lbfgs_minimize(case$start, fn, lower = case$lower)
    first <- lbfgs_minimize(case$start, fn, lower = case$lower,
                            control = list(maxit = case$stop_at))
    expect_false(is.null(first$memory$pending))
    resume <- function(memory) {
      lbfgs_minimize(first$par, fn, lower = case$lower,
                     control = list(memory = memory, maxit = 1000L - case$stop_at))
    }
    rest <- resume(first$memory)
    expect_true(identical(rest$par, whole$par) && identical(rest$value, whole$value))
    expect_identical(rest$iterations + case$stop_at, whole$iterations)
    without <- first$memory
    without$pending <- without$steepest <- NULL
    expect_false(identical(resume(without)$par, whole$par))
    # A step that is not one of the problem's, or lies outside the box, is
    # not taken.
    no_step <- first$memory
    no_step$pending <- NULL
    malformed <- first$memory
    malformed$pending$x <- c(malformed$pending$x, 0)
    expect_identical(resume(malformed)$par, resume(no_step)$par)
    if (all(is.finite(case$lower))) {
      outside <- first$memory
      outside$pending$x <- case$lower - 1
      expect_identical(resume(outside)$par, resume(no_step)$par)
    }
  }
})

test_that("a continuation of a run that had just cleared its pairs goes on without them", {
  # Extended Rosenbrock in a box by differences: the run cleared its pairs
  # at iteration 21 and stored none after; its memory gives the cleared
  # pairs, for a related problem, but the run that resumes it must go on
  # without them, as the one run does.
  c_f <- 0.030194184415466407
  fn <- function(x) c_f * sum(100 * (x[c(2, 4)] - x[c(1, 3)]^2)^2 + (1 - x[c(1, 3)])^2)
  start <- c(-1.1173637555912137, 1.3223098659887911, -0.91907331030815831, 0.92700437530875202)
  lower <- c(-1.3004546074429526, 1.0695405358145946, -1.1955416423012502, 0.32418874744325876)
  upper <- c(3.0791056447196752, 2.9736406172160059, 2.7876001677010209, 2.2772992114536468)
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, fn, lower = lower, upper = upper, control = control)
  }, start, 21)
  expect_true(isTRUE(runs$first$memory$reset) && ncol(runs$first$memory$S) > 0)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 21)
  kept <- runs$first$memory
  kept$reset <- NULL
  expect_false(identical(runs$resume(kept)$par, runs$whole$par))
})

test_that("a failed search that found more than rounding below f leaves no floor", {
  # No minimum: a line with a ripple. Far out, where the rounding of f is
  # hundreds, searches along which fn is all but linear fail the curvature
  # condition, and the model from such steps predicted less than that
  # rounding while the failed search had found 2e6 below f: code 0.
  a <- 0.0034517194305610276
  fit <- lbfgs_minimize(-0.66420265354298524, function(x) a * x + 1e-3 * sin(x),
                        function(x) a + 1e-3 * cos(x),
                        control = list(parscale = 76.23584300314856))
  expect_false(fit$convergence == 0L)
})

test_that("far out on a function with no minimum, steepest descent moves x before it sees a floor", {
  # A line with a ripple, with a gradient, at |x| near 1e23 after three
  # iterations: the first step of steepest descent, of unit length, left
  # x as it was, every trial saw f unchanged, and the search was taken for
  # one that saw only rounding: code 0 at f = -1.4e21.
  a <- c(0.0067590741006155189, -0.0030376023813021985, 0.0084896882730239563)
  fit <- lbfgs_minimize(c(-0.098242742925137835, -1.607134368262780999, -1.280873379118795841),
                        function(x) sum(a * x) + sum(sin(x)) * 0.001,
                        function(x) a + 0.001 * cos(x))
  expect_false(fit$convergence == 0L)
})

test_that("a continuation starts from the gradient its run went on with", {
  # By differences, a log barrier: at the fifth iterate central differences
  # reach below 0, where fn is NaN, and the run went on with the forward
  # ones it had; the continuation took a new central gradient there, found
  # it not finite and ended at once with code 3.
  a <- c(7.8368916874684196, 1.1648127272813433, 53.4100158857655032,
         2.9044995931163995, 298.2215389761573192)
  b <- c(3.3929772750139601811, 0.1024697512827940360, 0.0012779761753204566,
         1.4380372146213571405, 0.0113655849368039068)
  fn <- function(x) if (any(x < 0)) NaN else sum(a * x - b * log(x))
  start <- c(0.74560347391833703, 1.93562612353276009, 0.40257113113727427,
             7.70596256145629077, 1.42512268658312746)
  runs <- stopped_run(function(par, control) lbfgs_minimize(par, fn, control = control), start, 5)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 5)
})

test_that("by differences, a parameter near where fn stops being defined is not left short", {
  # a x - b log(x) and a x - 2 sqrt(a b x), NaN below 0, without bounds
  # and without a parscale. The floor the searches saw was taken as it
  # stood, though steps set by the start's sizes were far longer than a
  # parameter near its minimum (code 0 at 1e-4 and 6e-5 of |f*| above f*);
  # central steps reaching below 0 left a slope NaN where the short step's
  # was finite (code 0 at 2e-4 above); and a stop on the predicted
  # decrease came from such slopes (code 0 at 7e-6 above). Within
  # lower = 0, such slopes ended the runs by the same test (code 0 at 2e-5
  # and 2e-4 above).
  draws <- list(
    list(kind = "sqrt", a = c(182.4903730294925, 89.108217982762554),
         b = c(0.0011626015017162485, 0.11010396021981515),
         start = c(6.0080751713722806, 0.22870231247126907), fnscale = 1),
    list(kind = "log", a = c(488.92599582769765, 20.655642583248422),
         b = c(0.0047317030714707376, 0.0050591212464143409),
         start = c(0.63626889144910015, 0.14151878075435823), fnscale = 1),
    list(kind = "log", a = c(24.699118914671249, 862.2875508454598, 2.6407627802237008),
         b = c(1.961681321269628, 0.0015966341810660935, 0.32334175617187594),
         start = c(0.67305862107759862, 1.4616215624058702, 0.18419288397292119),
         fnscale = 1),
    list(kind = "log", a = c(2.5451403041703102, 480.22288330785346, 1.0253910193657201,
                             1.5924898092920077, 5.9766742242316049),
         b = c(0.0024236512713760772, 0.003291762759030219, 0.13888100423782127,
               0.0027330684924913957, 0.011867550201100339),
         start = c(1.3401624435998671, 0.44410546376807475, 4.4501632249626093,
                   5.0025706666782144, 4.5259900755523166),
         fnscale = 137.06926865755051),
    list(kind = "log", a = c(1.5541968451444199, 126.35954802012547, 684.34245404538535),
         b = c(5.1642047838974063, 0.023670131872234185, 0.0017509784083425595),
         start = c(8.0495096342364025, 0.30615914929550681, 0.29535282979193905),
         fnscale = 1, lower = 0),
    list(kind = "log", a = c(799.78578768440423, 188.87690212550396, 722.29272223604619),
         b = c(0.0024989391421424254, 0.0011349154679925629, 0.013904075077130765),
         start = c(1.4295108559065057, 1.2170136818260977, 1.1854177942257149),
         fnscale = 1, lower = 0)
  )
  for (d in draws) {
    term <- if (d$kind == "log") function(x) d$a * x - d$b * log(x) else
      function(x) d$a * x - 2 * sqrt(d$a * d$b * x)
    fn <- function(x) if (any(x < 0)) NaN else sum(term(x))
    fit <- lbfgs_minimize(d$start, fn, lower = if (is.null(d$lower)) -Inf else d$lower,
                          control = list(fnscale = d$fnscale))
    expect_near_minimum(fit, fn, fn(d$b / d$a))
  }
})

test_that("slopes over a small parameter's own size that are 0 confirm a stop", {
  # A quadratic of minimum 0 by differences, its minimum 1.9e-6 far below
  # the start's size: at the stop, the slope over the parameter's own size
  # came out exactly 0, which was taken for a changed verdict; the run went
  # on along no direction and ended with code 2 at the minimum.
  fn <- quadratic(288850.21503563039, 6.22110564707849, -1.9427568713123085e-06, 0)
  fit <- lbfgs_minimize(0.00038115027613292639, fn,
                        control = list(fnscale = 0.029189434775567343))
  expect_near_minimum(fit, fn, 0)
})

test_that("a coordinate at its kink does not hide the others from the last searches", {
  # Weighted absolute deviations with a gradient, 20 parameters near their
  # kinks. Where only coordinates without a secant held the stop back, the
  # searches on them, along steepest descent and in their relative sizes,
  # were led by coordinates at their kinks, whose steps cross them at
  # once, and the run ended with code 0 at 3e-6 of f* above it.
  w <- c(26.562253387743571, 0.010352851737030771, 3.1394612748475548, 0.29113322563874122,
         0.87111191856732217, 0.19548217012472172, 2.5903648730959827, 6.6214690236079248,
         0.23180465769692477, 3.7765199745040028, 0.028521185540311172, 24.514206238848942,
         0.038736118444859524, 0.027039488953570456, 3.6256567383068301, 0.39046253477137688,
         0.087089228161491242, 0.71320813723023202, 1.8342869625465761, 0.062975240091394699)
  centre <- c(0.014194839168808059, 0.010234532772629271, -0.01221199552490016,
              0.0012841256826276212, -0.0040654805292101434, 0.010551742796734638,
              -0.0090705914585716106, 0.002864586905034272, 0.0096689932935369819,
              -0.013760605090938762, -0.0037426554817695688, 0.012307057685232815,
              0.022582974300568388, -0.00052651846102397043, 0.011150917427306357,
              -0.0074084604897637863, -0.015863431655580618, 0.003033600492887058,
              0.0016296992273214178, 0.024105577421090551)
  start <- c(0.014170319213188674, 0.010199491401084934, -0.012264002932883994,
             0.0015490347322420456, -0.0039129397735556222, 0.010439133691225918,
             -0.0090498507852588179, 0.0030525854243867007, 0.0096400454134291172,
             -0.013834889821605063, -0.0037441263497957713, 0.012378705627570871,
             0.022841729695119196, -0.00045586003587860476, 0.011327064018438365,
             -0.0073952826809742401, -0.015783815092146016, 0.002947679519257662,
             0.0017889876498383289, 0.023915602289640497)
  c_f <- 0.0032536398604410066
  f_star <- 0.83277103603652736
  fn <- function(x) f_star + c_f * sum(w * abs(x - centre))
  gr <- function(x) c_f * w * sign(x - centre)
  fit <- lbfgs_minimize(start, fn, gr)
  expect_true(fit$convergence != 0L || fn(fit$par) - f_star <= 1e-6 * f_star,
              label = sprintf("convergence %d at %.3g above f*", fit$convergence,
                              fn(fit$par) - f_star))
})

test_that("a continuation goes on along steepest descent where its run was to", {
  # By differences within lower = 0: about to stop with code 0, the run
  # took a small parameter's slope again over its own size and went on
  # from there along steepest descent, but a run stopped by maxit at that
  # iteration left no sign of it, and the continuation took the memory's
  # direction instead.
  a <- 2.9223848642362289
  b <- 0.002836473707174754
  fn <- function(x) if (any(x < 0)) NaN else a * x - b * log(x)
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, fn, lower = 0, control = c(control, fnscale = 0.46665126022610626))
  }, 0.1270788098780414, 14)
  expect_true(runs$first$memory$steepest)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 14)
})

test_that("a turned quadratic's soft axis that no pair shows is probed before a stop", {
  # f* + c_f (x - centre)' A (x - centre) / 2 with axes turned, of condition
  # 5e7 to 1e9 on the working scale: the pairs, as many as the parameters,
  # all but leave out the softest axis, along which the model's decrease
  # within dtol left 1e-6 to 3e-5 of |f*| to find.
  turned <- function(case) {
    list(fn = function(x) {
      d <- x - case$centre
      case$f_star + case$c_f * 0.5 * sum(d * (case$A %*% d))
    }, gr = function(x) case$c_f * drop(case$A %*% (x - case$centre)))
  }
  cases <- list(
    list(c_f = 1.4919208552581318e-05,
         A = matrix(c(216.03521978831213, -350.4366880574625, -350.4366880574625,
                      572.34321028282034), 2),
         centre = c(0.13255250415821285, -0.044492902395332039),
         f_star = -304.18473042083264, start = c(27.395173533750885, -50.016995071202771),
         parscale = c(0.052720856900915138, 22.619603282828702), gradient = FALSE),
    list(c_f = 0.095016122493070315,
         A = matrix(c(17491.992849443341, -10596.111403909386, 14290.313973203632,
                      -10596.111403909386, 13558.170994100947, -10160.789683710766,
                      14290.313973203632, -10160.789683710766, 11994.382702878162), 3),
         centre = c(0.47355717212761045, 9.004442631981938, -0.8725171807070401),
         f_star = -8256.6871148694663,
         start = c(0.24014804482153848, 9.2729620279516016, -1.3608505953957724),
         parscale = c(0.013813563950688314, 0.034597159033095411, 1.4914310097969428),
         gradient = FALSE),
    list(c_f = 1.382936093413919e-06,
         A = matrix(c(4094.3931955432513, 6992.5068516475931, 6992.5068516475931,
                      11946.233856965702), 2),
         centre = c(-413.8345861723455, 9856.0656984303223),
         f_star = 7424.8491028201688, start = c(-511.19174221150939, 9926.028642660036),
         parscale = c(0.012057962043748451, 5.0460262484061191), gradient = TRUE),
    list(c_f = 0.0025194392511824659,
         A = matrix(c(51894.382404223601, 5792.9002364867192, 20671.475435324253,
                      88148.856099753728, 5792.9002364867192, 651.45232433332001,
                      2311.1569853384785, 9832.0055420249209, 20671.475435324253,
                      2311.1569853384785, 8239.4169287944133, 35105.47606706919,
                      88148.856099753728, 9832.0055420249209, 35105.47606706919,
                      149767.74407594604), 4),
         centre = c(1.3427400878651194, -0.94700853646521055, 0.61998850795858584,
                    -0.19399496147787043),
         f_star = -167.13923728103279,
         start = c(-2.226378394326197, -1.3825844880371383, -8.4207167513431358,
                   3.303324771039283),
         parscale = c(11.64962983327716, 0.11508199238270704, 6.8914954737820242,
                      5.3922127535143742), gradient = TRUE),
    # Maximized (its negative, fnscale -1), of condition 2e11: the pairs
    # left out the stiffest axis as well, whose part of g cut the probe
    # along both short; each is probed alone as well.
    list(c_f = 6.8738660141955605e-06,
         A = matrix(c(1922.46775882218, 2901.0440240771268, -1996.9583808398929,
                      -7493.5996714447047, 2901.0440240771268, 10082.960265448412,
                      -6321.4808581507259, -21029.604749445942, -1996.9583808398929,
                      -6321.4808581507259, 4786.6143488494108, 14127.051359252591,
                      -7493.5996714447047, -21029.604749445942, 14127.051359252591,
                      46407.643458834784), 4),
         centre = c(0.0043726643929153635, 0.040364007714854482, 0.037655810250275069,
                    0.089921465389696489),
         f_star = 0.0096224614419388749,
         start = c(-0.19751996550822915, 0.1411633616339866, 0.17745016196668773,
                   0.13987609164919632),
         parscale = c(53.551445896154384, 0.01782331013928648, 25.178122072239589,
                      61.236463109666218), gradient = TRUE, maximize = TRUE)
  )
  # Each also within bounds that never bind, where the box iteration runs.
  for (case in cases) for (lower in c(-Inf, -1e10)) {
    p <- turned(case)
    sign <- if (isTRUE(case$maximize)) -1 else 1
    fit <- lbfgs_minimize(case$start, function(x) sign * p$fn(x),
                          if (case$gradient) function(x) sign * p$gr(x), lower = lower,
                          control = list(parscale = case$parscale, fnscale = sign))
    expect_near_minimum(fit, p$fn, case$f_star)
  }
})

test_that("by differences, a search that found more than rounding beside a truncated slope is no floor", {
  # a x - 2 sqrt(a b x), NaN below 0, maximized as its negative. The third
  # parameter ends 1.4 times its minimum's 4.8e-6, far below its typical
  # size, whose central quotient over the start's steps comes out exactly
  # 0 there (its slope is 78); the search that then failed found more than
  # rounding below f, yet the differences' error was taken for a floor:
  # code 0 at 4.8e-6 of |f*| above f*.
  a <- c(232.68109633066419, 1.3374623326484134, 502.2973914300203, 5.64398995148722,
         4.3183046214187222)
  b <- c(0.0016369176695602819, 3.1848348927417809, 0.0024079310857280487,
         8.03544644711058, 5.5498224142219543)
  fn <- function(x) if (any(x < 0)) NaN else sum(a * x - 2 * sqrt(a * b * x))
  fit <- lbfgs_minimize(c(0.21930814845120003, 0.72174559690475215, 1.0969024874618416,
                          0.22845715992378804, 8.1454980040095482),
                        function(x) -fn(x), control = list(fnscale = -1))
  expect_near_minimum(fit, fn, fn(b / a))
})

test_that("with a gradient, a kink that leads every search still leaves the others searched", {
  # Weighted absolute deviations, one coordinate on its kink, where its
  # component of the gradient (one side's slope) leads steepest descent
  # and the search in relative sizes alike, and any step along them
  # crosses the kink at once: the searches saw nothing but rising values,
  # and the run ended with code 0 at 1.3% of f* above it, the others still
  # off their kinks. Searched one by one, they show it is no minimum.
  centre <- c(-0.062631858261796181, -0.049314360740948623, 0.20642466098738105,
              0.061179144407610575, 0.039533999021531166)
  w <- c(1.9047358039666455, 0.01609477600092039, 6.8573481559382499, 0.61203001008006153,
         2.4471841871758917)
  fn <- function(x) 101.50929889716919 + 101.01725373573929 * sum(w * abs(x - centre))
  gr <- function(x) 101.01725373573929 * (w * sign(x - centre))
  fit <- lbfgs_minimize(c(-0.007493834213457784, -0.0295877932946263, 0.2261186357544121,
                          0.095851663167228277, 0.098145415568648142), fn, gr,
                        control = list(fnscale = 12.453024201000147))
  gap <- fn(fit$par) - fn(centre)
  expect_true(fit$convergence != 0L || gap <= 1e-6 * fn(centre),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence, gap))
})

test_that("with no pair stored, the searches one by one reach a coordinate behind one at its kink", {
  # Weighted absolute deviations of 2 parameters, plus an offset that makes
  # them a millionth of f, under an fnscale (a fuzzer draw): the first
  # search put the coordinate of the larger weight at its kink, where it
  # leads both steepest descent and the search in relative sizes, and
  # every step along them crosses it. No pair was stored, so no search on
  # what secants show was made, and the run stopped with code 0 with the
  # other coordinate 360 from its kink, 1.6 times the tolerance above the
  # minimum.
  w <- c(0.028641330865548261, 1.1015195674151874)
  centre <- c(-20.254925889982395, -17.916380791578497)
  fn <- function(x) 10.236695046535358 + 1.6090005294699634e-06 * sum(w * abs(x - centre))
  gr <- function(x) 1.6090005294699634e-06 * w * sign(x - centre)
  fit <- lbfgs_minimize(c(-391.75240450507084, -363.27178644040106), fn, gr,
                        control = list(fnscale = 6.0071004781798835e-04))
  above <- fn(fit$par) - fn(centre)
  expect_true(fit$convergence != 0L || above <= 1e-6 * fn(centre),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence, above))
})

test_that("the searches one by one reach a coordinate behind more than five at their kinks", {
  # Weighted absolute deviations with a gradient, 20 parameters under a
  # parscale (a fuzzer draw): the coordinate off its kink that held the
  # gap was behind more than five at theirs in the relative gradient, and
  # the searches one by one took only five: code 0, 3 per cent above the
  # minimum.
  case <- readRDS(test_path("fixtures", "kink-twenty.rds"))
  fn <- function(x) {
    d <- x - case$centre
    case$offset + case$c_f * (sum(case$w * abs(d)) + case$q * 0.5 * sum(case$w2 * d^2))
  }
  gr <- function(x) {
    d <- x - case$centre
    case$c_f * (case$w * sign(d) + case$q * case$w2 * d)
  }
  fit <- lbfgs_minimize(case$start, fn, gr, control = list(parscale = case$parscale))
  gap <- fn(fit$par) - case$f_star
  expect_true(fit$convergence != 0L || gap <= 1e-6 * abs(case$f_star),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence, gap))
})

test_that("a kink that leads the first searches one by one leaves the others searched", {
  # Weighted absolute deviations with a gradient where, after a flat search
  # that only some coordinates' secants contradicted, three coordinates on
  # their kinks led the relative gradient and each search alone crossed its
  # kink at once, while a fourth and fifth were still far from theirs: code
  # 0 at 4e-6 of |f*| above the minimum without bounds (under a parscale
  # and fnscale), and at 1.6e-3 of it in a box, with fn and gr multiplied
  # by 8.5e173 and a small quadratic term beside the kinks.
  w <- c(0.12116273728049431, 0.33662746882669875, 68.337113355379302, 22.178720380872981,
         1.8947338396870768)
  centre <- c(54.07304039370689, -4.3906873073189967, -32.89109419289337, 3.8455318934763909,
              31.108508199473224)
  f_star <- -308449.80894009362
  c_f <- 26.734667733802777
  fn <- function(x) f_star + c_f * sum(w * abs(x - centre))
  gr <- function(x) c_f * (w * sign(x - centre))
  fit <- lbfgs_minimize(c(53.945797153618955, -4.2483165617978091, -32.892522492472636,
                          3.5717859754472201, 30.801702198951663), fn, gr,
                        control = list(parscale = c(1.1078336496298389, 9.4941841062317813,
                                                    5.022319450141163, 15.959335204517638,
                                                    5.9224278709705587),
                                       fnscale = 23.045281561730459))
  gap <- fn(fit$par) - f_star
  expect_true(fit$convergence != 0L || gap <= 1e-6 * abs(f_star),
              label = sprintf("without bounds: convergence %d, %.3g above the minimum",
                              fit$convergence, gap))

  c_f <- 11.018291049168074
  q <- 0.00037701716263542536
  offset <- -0.026731828265324886
  big <- 8.5121331221084992e+173
  w <- c(4.6553390630039075, 0.65927683788337743, 4.0861864420477128, 0.098303605651573533,
         7.1020082189661897, 0.26725771248791447, 0.39724015662625078, 0.014645738398017319,
         3.3111108218648275, 0.031745408496467578, 0.030308373024803936, 9.5031210490739024,
         35.30508732079398, 0.28517209048605946, 0.88345825489725249, 0.81565947275526895,
         0.060389316566776867, 0.085204849438899707, 0.43922045636743906, 0.85757944710690526)
  w2 <- c(0.06228973783926299, 60.179596629640031, 143.86925060033974, 368.83760311224847,
          2.538020374802465, 0.32082564385470974, 0.29261784864772655, 0.015630210447960473,
          0.11727016579820615, 0.0057358276465885255, 0.0087747824506547445, 0.23685370230073471,
          0.518863974272194, 0.19436037223707947, 0.057806915850551789, 136.86408221363348,
          20.216218748537628, 0.0010171173299875955, 33.704682915529965, 1.8248452433054829)
  centre <- c(-8.2909018396866091e-05, -7.98075006711614e-08, 0.00011699997406201134,
              -4.2963541983983736e-05, -0.00010032843668432231, 0.00011394963568586758,
              0.00016602936683117627, 1.202433494492728e-05, -6.3679711400589572e-05,
              0.00018249179989662779, 4.6433049719989384e-05, 1.478358266128164e-05,
              6.1291899067643339e-05, -0.00024272063773213132, -6.9361613521418675e-05,
              0.00013099388486567773, 6.8055705500770161e-05, -4.0527819487255019e-05,
              -0.00017375111647671549, -6.6106624958682671e-05)
  start <- c(-8.3164414076517275e-05, 0.0001083723609229837, 0.00020276353890491235,
             -0.00061662497853437785, 0.0011705661352340187, 0.00024768841214006831,
             0.00016588413904681569, 1.230228478814649e-05, -5.871798438483964e-05,
             -0.00056642050655394179, 0.00043373755468975519, 1.7329610118773862e-05,
             -4.7071828494402108e-05, 0.00051208718506240663, 0.00027372538975747678,
             0.00112107592354269, 6.8394269966133957e-05, -4.1905899619154242e-05,
             -0.00017387094098104643, -0.00017662536817218032)
  lower <- c(-Inf, -0.00010853197592432603, 6.6659502476114644e-06, -Inf,
             -9.9377373360663845e-05, -1.9789140768333157e-05, -Inf, 1.230228478814649e-05,
             -5.871798438483964e-05, -Inf, -0.00034087145524977643, 1.7329610118773862e-05,
             -4.7071828494402108e-05, -0.00024089324742455472, -0.0004124486168003141,
             0.00112107592354269, 6.8394269966133957e-05, -Inf, -Inf, -0.00017662536817218032)
  upper <- c(-8.3164414076517275e-05, 0.0001083723609229837, 0.00022733399787641122,
             -0.00061662497853437785, Inf, 0.00024768841214006831, 0.00016588413904681569,
             Inf, Inf, -0.00026066514549754927, 0.00043373755468975519, Inf,
             0.00016965562662968879, Inf, 0.00027372538975747678, Inf, Inf,
             -4.1905899619154242e-05, -0.00017387094098104643, 4.4412118254814965e-05)
  # the least value in the box, as the fuzzer computed it
  f_star <- -0.016513245046572193
  unscaled <- function(x) {
    offset + c_f * (sum(w * abs(x - centre)) + q * 0.5 * sum(w2 * (x - centre)^2))
  }
  fit <- lbfgs_minimize(start, function(x) big * unscaled(x),
                        function(x) big * (c_f * (w * sign(x - centre) + q * w2 * (x - centre))),
                        lower = lower, upper = upper)
  gap <- unscaled(fit$par) - f_star
  expect_true(fit$convergence != 0L || gap <= 1e-6 * abs(f_star),
              label = sprintf("in a box: convergence %d, %.3g above the minimum",
                              fit$convergence, gap))
})

test_that("a crawl with more parameters than pairs is probed off the pairs before a stop", {
  # Turned quadratics with 10 parameters (the pairs 5) and conditions of
  # 8e8 to 3e9 on the working scale, under a parscale, two with a gradient
  # and one by differences: runs that crawled, each step bringing about
  # what the model predicted for the next, stopped on the decrease
  # predicted within dtol at 1.2e-6 and 3.3e-6 of |f*| above the minimum,
  # and the third at 0.14 above it from f0 = 1.2e7. The probe along all
  # that the pairs leave out leaves them short of the minimum with code 1
  # at worst. The last two also within bounds that never bind, where the
  # box iteration runs.
  cases <- readRDS(test_path("fixtures", "turned-quadratics.rds"))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    fn <- function(x) {
      d <- x - case$centre
      case$f_star + case$c_f * 0.5 * sum(d * (case$A %*% d))
    }
    gr <- function(x) case$c_f * drop(case$A %*% (x - case$centre))
    for (lower in if (case$box) c(-Inf, -1e10) else -Inf) {
      fit <- lbfgs_minimize(case$start, fn, if (case$gradient) gr, lower = lower,
                            control = list(parscale = case$parscale, fnscale = case$fnscale))
      gap <- fn(fit$par) - case$f_star
      expect_true(fit$convergence != 0L || gap <= 1e-6 * abs(case$f_star),
                  label = sprintf("case %d, lower %g: convergence %d, %.3g above f*", i, lower,
                                  fit$convergence, gap))
    }
  }
})

test_that("a failed search whose rises grow only slightly, beside a rate's bound, is a floor", {
  # Two Poisson rates and a location, with a gradient, in a box (a draw of
  # the fuzzer): the second rate, on its lower bound, lies 9e-10 below its
  # optimum of 7.4e-8, where what is left is a twentieth of f's last place.
  # Over steps far longer than the rate fn is all but linear in it, so the
  # rise per unit of the slope's prediction grew by only a quarter between
  # the two shortest trials that rose, which the search took for no
  # curvature: code 2 at the minimum, where optim() succeeded.
  total <- c(36455040.995312527, 3.7245077345895869e-05)
  rates <- poisson(500, total)
  fn <- function(p) rates(p[1:2]) + 0.9916191492566403 * (p[[3]] + 0.88342081902639769)^2
  gr <- function(p) c(500 - total / p[1:2], 2 * 0.9916191492566403 * (p[[3]] + 0.88342081902639769))
  fit <- lbfgs_minimize(c(199856.89886239247, 9.0076013731359692e-08, -5.1258044704530703e-07),
                        fn, gr, lower = c(199856.89886239247, 7.3573041512896829e-08, -Inf),
                        control = list(fnscale = 36.333573012122784))
  expect_near_minimum(fit, fn, -345018336.12752742, 1e-15)
})

test_that("a continuation judges its first pair's rounding over the steps its run had taken", {
  # A turned quadratic of condition 4e9 on the working scale, 10 parameters
  # by differences under a parscale (a draw of the fuzzer): stopped by maxit
  # after 9 iterations, where the run had just found a step along the
  # coordinates its secants could not vouch for, and continued from its
  # memory, the first pair's gradient change was judged over the steps of
  # the start's gradient alone, the search on those coordinates then found
  # nothing, and the continuation stopped after 12 iterations where the one
  # run went on to 39.
  case <- readRDS(test_path("fixtures", "turned-continuation.rds"))
  fn <- function(x) {
    d <- x - case$centre
    case$f_star + case$c_f * 0.5 * sum(d * (case$A %*% d))
  }
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, fn, control = c(list(parscale = case$parscale), control))
  }, case$start, 9)
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 9)
  forgotten <- runs$first$memory
  forgotten$difference_steps <- NULL
  expect_false(identical(runs$resume(forgotten)$iterations + 9L, runs$whole$iterations))
})

test_that("a continuation counts the pairs its run had cleared as that run did", {
  # A Poisson fit on raw covariates by differences under a parscale (a draw
  # of the fuzzer), 4 parameters: stopped by maxit after 28 iterations, one
  # pair after a reset, and continued from its memory, the probe along what
  # the pairs leave out did not count the cleared pairs' directions as
  # explored, as the one run's did, and the continuation ended after 65
  # more iterations where the one run went on to 144.
  case <- readRDS(test_path("fixtures", "cleared-continuation.rds"))
  fn <- function(b) {
    eta <- drop(case$X %*% b)
    sum(exp(eta) - case$y * eta)
  }
  runs <- stopped_run(function(par, control) {
    lbfgs_minimize(par, fn, control = c(list(parscale = case$parscale), control))
  }, case$start, 28)
  expect_false(is.null(runs$first$memory$cleared_Y))
  expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, 28)
})

test_that("a continuation counts the pairs of resets in a row as its run did", {
  # A logistic fit on a raw covariate by differences in a box that never
  # binds, under a parscale (a draw of the fuzzer): the run cleared its
  # pairs, stored as many as there are parameters, and cleared them again.
  # Stopped by maxit in between and continued from its memory, which keeps
  # no cleared pairs once the run has stored that many, the continuation
  # counted as explored the gradient changes of pairs the one run's
  # earlier resets had cleared, and ended elsewhere.
  case <- readRDS(test_path("fixtures", "reset-history-continuation.rds"))
  fn <- function(b) {
    eta <- drop(case$X %*% b)
    sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - case$y * eta)
  }
  for (stop_at in c(19, 20)) {
    runs <- stopped_run(function(par, control) {
      lbfgs_minimize(par, fn, lower = case$lower, upper = case$upper,
                     control = c(list(parscale = case$parscale), control))
    }, case$start, stop_at)
    expect_ends_as_one(runs$resume(runs$first$memory), runs$whole, stop_at)
  }
})

test_that("with no pairs, differences that are all their own error are a floor", {
  # Poisson fits on raw covariates (fuzzer draws), intercepts of 2.9e4 and
  # 7.4e3 stepped by their size. Started at the minimum, the first fit's
  # central differences were off by 3e9 times its gradient (the error
  # falling fourfold as the steps halved), every search failed with no
  # pairs to judge them by, and the run ended with code 2. The second,
  # started a thousandth away, must not take such an error for a floor:
  # its halvings' extrapolation shows the gradient the error hides.
  cases <- readRDS(test_path("fixtures", "long-steps.rds"))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    fn <- function(b) {
      eta <- drop(case$X %*% b)
      sum(exp(eta) - case$y * eta)
    }
    f_star <- fn(case$x_star)
    fit <- lbfgs_minimize(case$start, fn)
    gap <- fit$value - f_star
    tolerance <- 1e-6 * abs(f_star) + 1e-8 * (fn(case$start) - f_star)
    label <- sprintf("case %d: convergence %d, %.3g times the tolerance above f*", i,
                     fit$convergence, gap / tolerance)
    expect_true(fit$convergence != 0L || gap <= tolerance, label = label)
    if (i == 1L) expect_identical(fit$convergence, 0L, label = label)
  }
})

# A Poisson or logistic fit on raw covariates as the fuzzer draws it: its
# negative log-likelihood `value`, and fn and gr as the run is given them
# (negated where it maximizes, times `scale`); the fit of the case's
# settings, and how far above the minimum it ends, in multiples of the
# fuzzer's tolerance.
covariate_fit <- function(case) {
  model <- regression_nll(case$X, case$y, case$poisson)
  value <- model$fn
  slope <- model$gr
  sign <- if (isTRUE(case$fnscale < 0)) -1 else 1
  fn <- function(b) sign * case$scale * value(b)
  gr <- function(b) sign * case$scale * slope(b)
  control <- Filter(Negate(is.null), list(parscale = case$parscale, fnscale = case$fnscale))
  fit <- lbfgs_minimize(case$start, fn, if (case$gradient) gr, lower = case$lower,
                        upper = case$upper, control = control)
  tolerance <- 1e-6 * abs(case$f_star) + 1e-8 * (case$f0 - case$f_star) + case$floor
  list(fit = fit, above = (value(fit$par) - case$f_star) / tolerance)
}

# Each case's fit ends with code 0 within the fuzzer's tolerance of f*.
expect_minima <- function(cases) {
  for (i in seq_along(cases)) {
    run <- covariate_fit(cases[[i]])
    expect_true(run$fit$convergence == 0L && run$above <= 1,
                label = sprintf("case %d: convergence %d, %.3g times the tolerance above f*", i,
                                run$fit$convergence, run$above))
  }
}

# Each case's fit ends within the fuzzer's tolerance of f*, or says it did
# not with a nonzero code.
expect_minima_or_not <- function(cases) {
  for (i in seq_along(cases)) {
    run <- covariate_fit(cases[[i]])
    expect_true(run$fit$convergence != 0L || run$above <= 1,
                label = sprintf("case %d: convergence %d, %.3g times the tolerance above f*", i,
                                run$fit$convergence, run$above))
  }
}

test_that("regressions on raw covariates stop at their minimum or say they did not", {
  # Four draws of the fuzzer, Poisson and logistic fits on covariates with
  # means far beside their spread, conditions of 1e8 to 6e14: an intercept
  # that a parscale far below its size left on the working scale at 1.2e5,
  # which no step moved (every secant on it 0), stopped on a floor at 2.5
  # times the tolerance above f*; one times 8e194, where the probe after a
  # reset had one pair, whose span's complement stiff directions led, at
  # 2.3 times it; one by differences in a box that never binds, at 2.8
  # times it; and one under a parscale, maximized, where a step that left
  # fn unchanged was taken for rounding at 205 times it.
  expect_minima_or_not(readRDS(test_path("fixtures", "raw-covariates.rds")))
})

test_that("regressions on raw covariates by differences stop at their minimum or say they did not", {
  # Eight draws of the fuzzer, Poisson and logistic fits of 3 and 4
  # parameters by differences (four under an fnscale, two of them
  # maximized; three in a box), conditions of 2e11 to 3e15, each ended with
  # code 0 at 380 to 1.4e4 times the tolerance above f*, on the way along
  # the soft direction: a flat search along steepest descent after a
  # reset, with no pair left to probe along; a probe that counted the pairs
  # cleared far back on the run as exploring every direction; the steps of
  # every pair all but parallel, their gradient changes spanning the rest
  # with the differences' error alone (above a ten-thousandth of the
  # largest, below a hundredth); in a box, two variables held at their
  # bounds by quotients whose truncation had the wrong sign (in one of
  # them only the gradient extrapolated from the halvings showed it), and
  # all three held so at a corner, where no variable was free to search.
  expect_minima_or_not(readRDS(test_path("fixtures", "raw-covariates-differences.rds")))
})

test_that("quotients that truncation turns about in a box make no minimum", {
  # Two draws of the fuzzer, logistic fits of 3 parameters on raw
  # covariates by differences in wide boxes (the second with fn times
  # 2.9e232), coefficients in the hundreds of thousands. The first reached
  # a corner, every variable held by a one-sided quotient that pointed out
  # of the box (-82 was 270 over its step, and still 85 over a quarter of
  # it): code 0 on a zero gradient of the free variables at 1090 times the
  # tolerance above f*. The second took the free components' error for a
  # floor where a quotient turned from 9e234 to -2.5e233 as the steps
  # halved twice: code 0 at 6480 times it. A point into the box along a
  # held variable, where fn is lower, now frees it, and quotients that
  # turn about so are no floor; each now says it did not converge.
  expect_minima_or_not(readRDS(test_path("fixtures", "box-corner-truncation.rds")))
})

test_that("a failed search that brought most of the progress does not end the run", {
  # A logistic fit on raw covariates with a gradient (a fuzzer draw),
  # started far out: the first search fell from 3.2e5 to 125, where f* is
  # 14.7, without meeting the curvature condition in its 20 trials, and
  # the run ended there with code 2 after one iteration; optim() reached
  # the minimum.
  expect_minima(readRDS(test_path("fixtures", "first-search-short.rds")))
})

test_that("regressions on raw covariates probed before a stop reach their minimum", {
  # Nine draws of the fuzzer, Poisson and logistic fits of 3 and 4
  # parameters, conditions of 9e10 to 8e13, five with a gradient (within
  # boxes that never bind, under a parscale, maximized), each ended with
  # code 0 at 1.07 to 1.1e4 times the tolerance above f*. The probe along
  # what the pairs leave out ended at its first trial, which fn's rounding
  # raised beyond the rounding level (a sum of large terms that cancel),
  # while the soft direction fell further out; after resets in a row it
  # counted only the last reset's pair as explored, so that stiff
  # directions led the part of g it took; and by differences, a floor at
  # steps too long for the truncation to show was not looked into. Each
  # now ends at its minimum with code 0.
  expect_minima(readRDS(test_path("fixtures", "raw-covariates-probe.rds")))
})

test_that("fits whose rounding is far beyond its estimate end at their minimum with code 0", {
  # Three draws of the fuzzer, logistic fits of 3 parameters on raw
  # covariates with a gradient (one under a parscale, one under an
  # fnscale), on which optim() reported success: each ended with code 2
  # at its minimum, every search failing there on fn's rounding, a sum of
  # large terms that cancel, far beyond the rounding level its value
  # gives, and a failed search having found a point below f by that
  # rounding alone.
  expect_minima(readRDS(test_path("fixtures", "raw-covariates-rounding.rds")))
})

test_that("fits whose searches fail on fn's rounding alone reach their minimum with code 0", {
  # Seven draws of the fuzzer, logistic fits of 3 and 4 parameters on raw
  # covariates with a gradient (conditions of 1e12 to 2e14; under a
  # parscale, an fnscale), on which optim() reported success, each ended
  # with code 2 at its minimum: a failed search had found a point below f
  # by one to eight times the rounding level, and by a hundred times or
  # more what the slope promised there, which is fn's rounding (a sum of
  # large terms that cancel), not a descent.
  expect_minima(readRDS(test_path("fixtures", "raw-covariates-wolfe.rds")))
})

test_that("small fits by differences in a box whose steps hide a slope say they did not converge", {
  # Four draws of the fuzzer, logistic fits of 3 parameters on nearly
  # collinear raw covariates (conditions of 1e13 to 1e17) in boxes, by
  # differences, two maximized: each stopped with code 0 on a floor, 3.3
  # to 1.4e5 times the tolerance above f*, at a point where the central
  # quotient of a free coefficient was all truncation (0.14 where the
  # slope is -0.039): its steps, set by coefficients in the hundreds of
  # thousands, were far longer than the distance over which fn's
  # curvature changes. The quotients' error fell fourfold as the steps
  # halved, and the extrapolated gradient showed the slope, but only
  # where it exceeded twice the second change was that taken for
  # truncation, and a floor was not looked into at all. None reaches f*
  # (the soft directions are beyond what differences resolve), and each
  # now says so.
  expect_minima_or_not(readRDS(test_path("fixtures", "box-small-truncation.rds")))
})

test_that("a stop on the predicted decrease by differences is not taken on truncation", {
  # A draw of the fuzzer: a Poisson fit of 4 parameters on raw covariates
  # by differences, under an fnscale of 6e3, stopped with code 0 on the
  # predicted decrease at 14 times the tolerance above f*. Two of its
  # central quotients were a third off the slope (-2.65 for -2.01): the
  # steps, set by the coefficients' sizes, were far longer than the
  # distance over which the rates' curvature changes, and the error fell
  # fourfold as they halved, so that the extrapolated gradient showed what
  # was left. It now reaches the minimum.
  expect_minima(readRDS(test_path("fixtures", "stop-truncation.rds")))
})

test_that("a step that leaves fn unchanged is no floor where a rate's own-size slope says otherwise", {
  # A draw of the fuzzer: five terms a x - b log(x) by differences, the
  # minima b / a between 8e-6 and 2e-3, started near 2. The run converged
  # onto the point where the central quotients over the start's steps
  # (6e-6, more than half of a rate of 1.1e-5) are 0, f(x + h) equal to
  # f(x - h) on the two sides of a minimum that is not symmetric, and
  # stopped with code 0 where a step left fn unchanged, 1.4e-5 (relative)
  # above the minimum: that stop did not ask the slopes over the rates' own
  # sizes, which are 114 and 54 there.
  a <- c(3.1264278483537953, 4.7021073214328162, 991.77869731867736, 538.06594153036531,
         348.436824361736)
  b <- c(0.0011166193389548667, 0.0092310498355392245, 0.0095077456511904832,
         1.0795799648432607, 0.0027839933964003407)
  fn <- function(x) if (any(x < 0)) NaN else sum(a * x - b * log(x))
  fit <- lbfgs_minimize(c(2.8490443659339451, 1.8381196346439035, 4.7468810704680777,
                          1.5895271190786024, 2.154110385853504), fn)
  best <- fn(b / a)
  expect_identical(fit$convergence, 0L)
  expect_lt(fn(fit$par) - best, 1e-10 * abs(best))
})

test_that("within bounds with a gradient, fn's measured rounding makes the floor", {
  # Three draws of the fuzzer, logistic fits of 3 and 4 parameters on raw
  # covariates with a gradient in boxes that never bind, on which optim()
  # reported success: each ended with code 2 at its minimum (below f* by
  # up to 2.6e-7 of the tolerance), every search failing on fn's rounding,
  # a sum of large terms that cancel, while the model still predicted up to
  # 1.5 times the rounding level its value gives. Without bounds fn's
  # rounding was measured there already; within bounds it now is too (at
  # coordinates a move would not take out of the box).
  expect_minima(readRDS(test_path("fixtures", "box-measured-rounding.rds")))
})

test_that("truncation at the shortest steps in a box is no floor for a search on the rest", {
  # Two draws of the fuzzer, Poisson fits of 3 and 4 parameters on raw
  # covariates in boxes, by differences under a parscale: each stopped with
  # code 0, 113 and 233 times the tolerance above f*. The differences'
  # error at the shortest steps (a 64th) was still truncation that hid a
  # slope, so that no floor held; but the search along steepest descent on
  # the components outside their error, which follows the same quotients,
  # saw only rounding, and that was taken for a floor. Each now ends with
  # code 2.
  expect_minima_or_not(readRDS(test_path("fixtures", "box-shortest-truncation.rds")))
})

# Each case's fit ends with code 0 where the Newton step left, in standard
# errors, is at most `bound` in every estimate.
expect_at_estimates <- function(cases, bound) {
  for (case in cases) {
    run <- covariate_fit(case)
    model <- regression_nll(case$X, case$y, case$poisson)
    H <- model$hessian(run$fit$par)
    newton <- solve(H, model$gr(run$fit$par))
    expect_identical(run$fit$convergence, 0L)
    expect_lt(max(abs(newton) / sqrt(diag(solve(H)))), bound)
  }
}

test_that("by differences, a soft direction on raw covariates is measured with fn itself", {
  # Three draws of the fuzzer, logistic and Poisson fits of 3 and 4
  # parameters on raw covariates by differences (one maximized, two in boxes
  # that never bind), conditions of 2e12 to 1e15. The differences' error in
  # each component, set by the stiff directions' curvature, hid the slope
  # along the soft one: the first ended with code 2 with its estimates 20%
  # from the minimum (2.7e-6 relative above f*), the others with code 0 at
  # 1.6 and 15 times the tolerance above it, a third of a standard error
  # short. Each now ends with code 0 at the minimum, within a thousandth of
  # a standard error in every estimate.
  expect_at_estimates(readRDS(test_path("fixtures", "soft-direction-newton.rds")), 1e-3)
})

test_that("a measurement corrects a model far off along a soft direction however far", {
  # A draw of the fuzzer: a maximized Poisson fit of 4 parameters on raw
  # covariates by differences under a parscale, from 0, whose model put the
  # soft direction's curvature 1e10 times too high. Each round of the
  # measurement corrected it, but the corrected inverse Hessian, of
  # condition beyond 1e19, was split into its principal directions again,
  # which gave back the last round's steps: four rounds alike, nothing
  # resolved, and code 0 on the predicted decrease with f* 1e-3 relative
  # below (985 times the fuzzer's tolerance).
  expect_at_estimates(readRDS(test_path("fixtures", "soft-direction-far.rds")), 1e-3)
})

test_that("by differences, a memory that leads nowhere on truncated quotients shortens the steps", {
  # Three draws of the fuzzer by differences with no bounds: logistic fits
  # of 3 and 4 parameters (one maximized) and a Poisson fit under a small
  # fnscale, on raw covariates whose coefficients reach 1e4 to 1e5, so that
  # steps set by their sizes move each linear predictor by several units.
  # In the flat valley of the soft direction the quotients' truncation
  # turned the gradient about: the searches along the memory failed one
  # after the other, the run crawled and ended with code 2 at 4e5 and 3e5
  # times the tolerance above f*, or with code 1 after 39,000 calls. The
  # halvings at such a reset now show the truncation, the steps shorten,
  # and each fit ends with code 0 at its minimum.
  expect_minima(readRDS(test_path("fixtures", "truncated-crawl.rds")))
})

test_that("in a box, a small fit's quasi-Newton step meets its bounds one at a time", {
  # Three draws of the fuzzer: logistic fits of 3 parameters on raw
  # covariates by differences in wide boxes that hold their estimates
  # (coefficients 1e3 to 7e4; one under a parscale, two under a fnscale).
  # A step along the memory, far longer than the box along the soft
  # direction, was projected onto two or three bounds at once and put the
  # run in a corner, off the valley, from which it did not come back: code
  # 2 at 300 to 2,300 times the tolerance above f*, estimates 1.3 to 11
  # standard errors off. The step's first trial is now where it meets the
  # first of those bounds, and each fit ends at its estimates.
  expect_at_estimates(readRDS(test_path("fixtures", "box-valley-corner.rds")), 1e-3)
})

test_that("measured steps follow the principal directions of each corrected factor", {
  # Two draws of the fuzzer by differences, a maximized Poisson fit and a
  # logistic fit of 3 parameters on raw covariates in boxes, far from
  # their estimates, whose corrected inverse Hessians had conditions
  # beyond 1e16. Split by eigen(), such a matrix loses its stiff
  # directions and shows negative curvatures, and the measurement stopped;
  # taken along the columns of the factor instead, all but parallel, eight
  # rounds resolved nothing, and the first fit stopped with code 0 at 26
  # times the fuzzer's tolerance above f*, the second with code 2 at 2.6e3
  # times it. The principal directions now come from the factor's
  # singular value decomposition, and each fit ends at its estimates.
  expect_at_estimates(readRDS(test_path("fixtures", "measured-factor.rds")), 1e-3)
})

test_that("a measurement that fn's rounding spoils is taken again over longer steps", {
  # A draw of the fuzzer: a maximized logistic fit of 3 parameters on raw
  # covariates with a gradient, coefficients near 1e6, whose values round
  # far beyond their rounding level's estimate. The measured Newton step
  # over steps that make fn rise by a thousand times that level predicted a
  # floor, but fn halfway out was not the quadratic measured: the floor the
  # model had predicted stood, code 0 at 1.5e-2 (relative) above f*. Over
  # steps that make it rise a thousand times as much fn is quadratic, and
  # Newton's method from there reaches the estimates.
  expect_at_estimates(readRDS(test_path("fixtures", "noisy-measurement.rds")), 1e-3)
})

test_that("the measured Newton step finds a turned quadratic's soft minimum from a model far off", {
  # Condition 1e10, the soft direction turned 45 degrees and 3.6e4 away,
  # from an identity model: the curvatures fn shows correct it round by
  # round, and Newton's method on what fn shows ends at the minimum.
  turn <- matrix(c(1, 1, -1, 1) / sqrt(2), 2)
  A <- turn %*% diag(c(1, 1e-10)) %*% t(turn)
  centre <- c(3e4, -2e4)
  calls <- list()
  fn <- function(x) {
    calls[[length(calls) + 1L]] <<- x
    5 + 0.5 * sum((x - centre) * drop(A %*% (x - centre)))
  }
  gr <- function(x) drop(A %*% (x - centre))
  x <- c(1, 1)
  level <- kovrin:::rounding_level(fn(x), gr(x), x)
  found <- kovrin:::newton_floor(fn, gr, x, fn(x), diag(2), level, 5e-12)
  expect_true(found$floor && found$moved)
  expect_lt(max(abs(found$x - centre)), 1e-3)
  expect_lt(found$f - 5, 5e-12)
  # In a box that ends short of the minimum, nothing outside it is
  # evaluated, and the steps stay inside.
  calls <- list()
  boxed <- kovrin:::newton_floor(fn, gr, x, fn(x), diag(2), level, 5e-12, c(-10, -10), c(10, 10))
  inside <- vapply(calls, function(p) all(p >= -10 & p <= 10), logical(1))
  expect_true(all(inside))
  expect_false(boxed$floor)
})

test_that("by differences, turned quadratics of condition 1e11 to 1e13 end at their minimum", {
  # The soft direction lies across every coordinate, where the
  # differences' error in each, set by the stiff directions, hides its
  # slope: runs stopped with code 0 at up to 1e-5 (relative) above the
  # minimum, or with code 2 short of it. Each now ends with code 0 at the
  # minimum, but for 4 parameters at condition 1e12, where every
  # measurement sees rounding alone and the run ends with code 2.
  for (n in 2:4) {
    turn <- qr.Q(qr(matrix(sin(seq_len(n * n)), n)))
    for (condition in c(1e11, 1e12, 1e13)) {
      A <- turn %*% diag(10^seq(0, -log10(condition), length.out = n)) %*% t(turn)
      centre <- 1e4 * seq_len(n)
      fn <- function(x) 5 + 0.5 * sum((x - centre) * drop(A %*% (x - centre)))
      fit <- lbfgs_minimize(rep(1, n), fn)
      solved <- fit$value - 5 <= 5e-6
      label <- sprintf("n %d, condition %g: convergence %d, %.3g above the minimum",
                       n, condition, fit$convergence, fit$value - 5)
      if (n == 4L && condition == 1e12) {
        expect_true(fit$convergence != 0L || solved, label = label)
      } else {
        expect_true(fit$convergence == 0L && solved, label = label)
      }
    }
  }
})

test_that("by differences, the measured Newton step takes no kink for a floor", {
  # Weighted absolute deviations of 2 parameters (a fuzzer draw): the
  # larger weight's coordinate at its kink, the other 0.19 from its own.
  # Along directions across the first kink fn rises as a V, whose values
  # at the steps' ends fit a quadratic with its minimum at x: the measured
  # step took that for a floor and stopped with code 0 at 7 times the
  # tolerance above the minimum. Halfway out fn rises by half, not a
  # quarter, and no floor holds there.
  centre <- c(0.0046343893380693278, 0.0033315115728016244)
  fn <- function(x) {
    -413.80570246331524 + 0.016994159600185778 *
      sum(c(71.07557449653801, 0.9091803511911174) * abs(x - centre))
  }
  fit <- lbfgs_minimize(c(0.10879945160896611, -0.19081131653295511), fn)
  above <- fit$value - fn(centre)
  expect_true(fit$convergence != 0L || above <= 1e-6 * abs(fn(centre)),
              label = sprintf("convergence %d, %.3g above the minimum", fit$convergence, above))
})

test_that("a run stopped after a measured Newton step resumes it bit for bit", {
  # A linear fn with a faint ripple by differences under a parscale (a
  # fuzzer draw), whose failed searches far out measure Newton steps with
  # fn: the next measurement starts from the inverse Hessian the last one
  # measured, which the memory carries, and without which a run stopped by
  # maxit and resumed ended elsewhere.
  a <- c(-1.353473411458689, 0.0070179532885394939, -0.010710845753341124)
  fn <- function(x) sum(a * x) + sum(sin(x)) * 1e-3
  start <- c(0.66212371132584424, -0.2622233325736158, 0.38837199729667699)
  scale <- list(parscale = c(0.218, 0.218, 64.398))
  whole <- lbfgs_minimize(start, fn, control = scale)
  measured <- 0L
  for (stop_at in seq_len(whole$iterations - 1L)) {
    first <- lbfgs_minimize(start, fn, control = c(scale, maxit = stop_at))
    measured <- measured + !is.null(first$memory$newton_H)
    rest <- lbfgs_minimize(first$par, fn, control = c(scale, list(memory = first$memory,
                                                                  maxit = 1000 - stop_at)))
    expect_true(identical(rest$par, whole$par) && identical(rest$value, whole$value),
                label = sprintf("stopped at iteration %d", stop_at))
  }
  expect_gt(measured, 0L)
})

test_that("with a gradient, the measured Newton step decides a floor on raw covariates", {
  # Three draws of the fuzzer, logistic fits of 3 and 4 parameters on raw
  # covariates with a gradient (one in a box that never binds), conditions
  # of 6e12 to 1e14: the model, far off along the soft direction, predicted
  # less than rounding where the failed searches ended. Two stopped with
  # code 0 at 2.3 and 1.2 times the tolerance above f* (up to 0.03 standard
  # errors short), one with code 2 at the minimum. Each now ends with code
  # 0 at the minimum.
  expect_at_estimates(readRDS(test_path("fixtures", "soft-direction-gradient.rds")), 1e-4)
})

test_that("the measured Newton step moves only where it measured a quadratic", {
  # A linear fn with a faint ripple, times 1.2e176, with a gradient (a
  # fuzzer draw): it has no minimum. Measurements that resolved no
  # quadratic still moved x to the lowest point they evaluated, with steps
  # grown a thousandfold a round, out to x = 4e134, where fn is near the
  # largest double and its rounding level, 3.5e294, passed the model's
  # prediction for a floor: code 0. A move now needs a measured step.
  big <- 1.2140274975008263e+176
  fn <- function(x) big * (-0.0036318229835524559 * x + sin(x) * 1e-3)
  gr <- function(x) big * (-0.0036318229835524559 + cos(x) * 1e-3)
  fit <- lbfgs_minimize(1.3742113466990211, fn, gr, control = list(fnscale = 11.438738851885166))
  expect_true(fit$convergence != 0L)
})
