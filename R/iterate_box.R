# The projected L-BFGS iteration of lbfgs_minimize() within the box
# [lower, upper], on the problem as the front end has scaled it (Bertsekas
# 1982; Kim, Sra and Dhillon 2010). x starts inside the box; fn and gr are
# only ever called inside it.
#
# At each iterate the variables split in two: binding ones, fixed or at a
# bound with the gradient pushing outward, and free ones. Binding variables
# stay where they are (the projected steepest descent step leaves them
# there); the free ones move along minus the product over their own rows,
# with the pairs whose curvature restricted to those rows is not positive
# left out of that product. The step comes from a backtracking search along
# the projection arc P(x + t d) with sufficient decrease measured on the
# projected step, f(x(t)) <= f(x) + c1 g'(x(t) - x), and strict decrease.
# A steepest descent step whose first trial point is still steep is
# lengthened, so that a minimum far away in the parameters' units is
# reached. Pairs enter the memory only with positive curvature. A variable
# counts as converged when it is binding, or free with a small gradient
# component, however near a bound it is.
#
# `memory`, `f_start`, `f_first`, `watch` and `notify` are those of
# lbfgs_iterate().
lbfgs_iterate_box <- function(fn, gr, start_point, f, ctrl, calls, lower, upper, memory = NULL,
                              f_start = f, watch = NULL, notify = NULL, differences = FALSE,
                              f_before = NA_real_, f_first = NA_real_) {
  # Taken out of its environment as in lbfgs_iterate().
  x <- start_point$x
  g <- start_point$g
  start_point$x <- start_point$g <- NULL
  n <- length(x)
  m <- ctrl$m
  pairs <- start_memory(memory, n, m)
  S <- pairs$S
  Y <- pairs$Y
  k <- pairs$k
  gamma <- pairs$gamma
  pairs <- NULL
  # With differences, the pairs' gradient changes as the secant tests take
  # them, each cleared of rounding when its pair is stored (see
  # rounding_changes()); the product keeps Y as it is.
  Y_secant <- if (differences) start_secant_changes(memory, Y, n, m)
  # The pairs last cleared, which the result keeps where none were stored
  # after them: a reset answers a direction that rounding spoiled, and
  # the pairs remain a sound model.
  cleared <- NULL
  # A run that resumes one that had just cleared its pairs goes on without
  # them, as that run would have, and keeps them as that run did.
  if (isTRUE(memory$reset) && k > 0L) {
    cleared <- end_memory(S, Y, k, gamma, Y_secant)
    cleared$explored <- memory$cleared_Y
    k <- 0L
  }
  # and the gradient changes of the pairs cleared before its newest ones
  # (see lbfgs_iterate())
  if (!is.null(memory$cleared_Y) && k > 0L) cleared <- list(Y = memory$cleared_Y)
  # How the pairs move along once the memory is full (see pair_shift()).
  shift <- pair_shift(n, m)
  eps <- .Machine$double.eps
  fixed <- lower == upper
  any_fixed <- any(fixed)
  moving <- if (any_fixed) !fixed
  skipped <- resets <- iteration <- 0L
  # fn before the last step and before the one before it; a resumed run
  # takes the first from the run it resumes.
  f_old <- f_before
  f_older <- NA_real_
  maxit <- ctrl$maxit
  gtol <- ctrl$gtol
  ftol <- ctrl$ftol
  dtol <- ctrl$dtol
  # The decrease achieved so far (see lbfgs_iterate()).
  progress <- function() achieved(f, f_start, f_first, dtol)
  # The inverse Hessian the last measured Newton step measured, from which
  # the next one starts (see newton_floor()); a resumed run takes its run's.
  newton_H <- memory$newton_H
  # Whether the model has a diagonal initial matrix (see looks_for_diagonal()).
  diagonal_from <- ctrl$diagonal_from
  look_every <- diagonal_every(n, m)
  diagonal <- isTRUE(ctrl$diagonal)
  verbose <- ctrl$trace >= 1

  # Grown by doubling where a run needs more rows.
  size <- min(maxit, 63) + 1
  tr_iteration <- integer(size)
  tr_value <- tr_grad_norm <- tr_step <- numeric(size)
  tr_fn <- tr_gr <- integer(size)
  row <- 1L
  fn_calls <- gr_calls <- 1L
  finite_start <- all(is.finite(g[!fixed]))
  # The free variables at the current iterate, found once each time it moves.
  if (finite_start) free <- !binding_set(x, g, lower, upper, fixed)
  gnorm <- if (finite_start) free_norm(g, free) else NA_real_
  tr_value[1L] <- f
  tr_grad_norm[1L] <- gnorm
  tr_step[1L] <- NA_real_
  tr_fn[1L] <- fn_calls + calls$fn_calls
  tr_gr[1L] <- gr_calls
  if (verbose) trace_line(0L, f, gnorm, NA_real_, tr_fn[1L], gr_calls)

  # A run about to end with code 0 first looks into the parameters that
  # their differences hold on a bound of 0, and with no more parameters
  # than m on any bound (see slopes_into_box()), and,
  # where the steps are still set by the start's sizes, into the free ones
  # far below their typical size, whose slopes over such steps are mostly
  # truncation (see own_size_slopes()). Where one is not held or such a
  # slope changes, the run goes on from x along steepest descent with the
  # new slopes, and parameters far below their typical size are stepped by
  # their own size from then on; at most 20 times a run. With no more
  # parameters than m, also into the others that bind, where the
  # truncation alone may hold them (see bound_by_truncation()): the steps
  # are then a quarter as long from here on. Not at the start, whose calls
  # no evaluation limit holds back (see run_watch()), as the iteration's
  # are.
  reopens <- 0L
  dir <- NULL
  reopened <- function(start = FALSE) {
    if (!differences || reopens >= 20L) return(FALSE)
    on_zero <- !free & !fixed & x == 0
    held <- on_zero | !start & n <= m & !free & !fixed
    small <- free & x != 0 & abs(x) < calls$typical / 64
    g_new <- NULL
    if (any(held)) {
      g_moving <- g
      if (any_fixed) g_moving[fixed] <- 0
      level <- max(rounding_level(f, g_moving, x), dtol_bound(f, dtol, progress()))
      h <- difference_steps(x, calls$typical) * calls$step_factor
      found <- slopes_into_box(fn, x, f, g, held, h, lower, upper, level)
      fn_calls <<- fn_calls + found$evals
      g_new <- found$g
    }
    if (is.null(g_new) && !isTRUE(calls$sized) && any(small)) {
      g_own <- own_size_slopes(calls$f_counted, x, g, small, lower, upper, calls$typical,
                               calls$step_factor)
      if (!identical(g_own, g)) g_new <- g_own
    }
    shortened <- FALSE
    if (is.null(g_new) && !start && n <= m && any(!free & !fixed & !on_zero) &&
        isTRUE(calls$step_factor > 1 / 64)) {
      g_moving <- g
      if (any_fixed) g_moving[fixed] <- 0
      noise <- difference_noise(gr, x, g_moving, free, f, lower, upper, calls$typical)
      gr_calls <<- gr_calls + 2L
      shortened <- bound_by_truncation(x, g, noise, free, lower, upper, fixed, f,
                                       difference_steps(x, calls$typical) * calls$step_factor)
      if (shortened) {
        calls$step_factor <- calls$step_factor / 4
        taken <- !fixed & is.finite(noise$quarter)
        g_new <- g
        g_new[taken] <- noise$quarter[taken]
      }
    }
    if (is.null(g_new)) return(FALSE)
    reopens <<- reopens + 1L
    if (!shortened) calls$sized <- TRUE
    g <<- g_new
    free <<- !binding_set(x, g, lower, upper, fixed)
    gnorm <<- free_norm(g, free)
    dir <<- NULL
    TRUE
  }

  code <- NA_integer_
  if (!finite_start) {
    code <- 3L
    message <- messages[["start"]]
  } else if (gnorm <= gtol && !reopened(start = TRUE)) {
    code <- 0L
    message <- messages[[if (gnorm == 0) "zero_box" else "gtol_box"]]
  }

  # The direction along the memory at the current iterate, where there is
  # one (from the start, where the run starts from a memory, unless the
  # run it resumes was to go on along steepest descent); else the step is
  # along projected steepest descent.
  if (is.na(code) && k > 0L && !isTRUE(memory$steepest)) {
    dir <- box_memory_direction(x, g, S, Y, gamma, k, lower, upper, fixed, free, eps,
                                looks_for_diagonal(0L, diagonal_from, diagonal, look_every))
    diagonal <- isTRUE(dir$diagonal)
    if (!is.null(dir) && !dir$descent) {
      dir <- NULL
      cleared <- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
      k <- 0L
      resets <- resets + 1L
    }
  }
  out <- new.env(parent = emptyenv())
  # Whether the slopes the searches judge their trials by are gr's own (see
  # rise_bound()).
  out$slope_exact <- !differences
  # A step a search on hidden coordinates (see search_hidden()) found, to
  # be taken by the next iteration; a run ended before it keeps it in its
  # memory, where the run that resumes it takes it first.
  pending <- !is.null(memory$pending) &&
    all(memory$pending$x >= lower & memory$pending$x <= upper)
  if (pending) {
    out$x <- memory$pending$x
    out$f <- memory$pending$f
    out$g <- memory$pending$g
    out$t <- memory$pending$t
  }
  # One more search from x along projected steepest descent on the
  # components of g_part alone, where a failed search may have missed them.
  steepest_on <- function(g_part) {
    dir <- box_steepest(x, g_part, lower, upper, fixed, free,
                        if (is.finite(gamma)) 1 / gamma else 1)
    box_search(fn, gr, x, f, g_part, dir$d, dir$slope, lower, upper, moving, dir$t0,
               ctrl$c1, ctrl$c2, TRUE, ctrl$max_ls, out)
    fn_calls <<- fn_calls + out$evals
    gr_calls <<- gr_calls + out$grads
  }
  # fn probed along g's part in the free directions that the first k_used
  # pairs leave out (see probe_unexplored(); with more free parameters than
  # pairs only where `beyond`): TRUE where it found more than `level`, with
  # its point in `out`.
  probe_left_out <- function(k_used, level, beyond = FALSE) {
    g_moving <- g
    if (any_fixed) g_moving[fixed] <- 0
    probe <- probe_unexplored(fn, gr, x, f, g_moving, Y, k_used, m, gamma, level, free, fixed,
                              lower, upper, beyond, differences, cleared)
    if (is.null(probe)) return(FALSE)
    fn_calls <<- fn_calls + probe$evals
    gr_calls <<- gr_calls + probe$grads
    if (probe$found) {
      settle(out, probe$t, probe$x, probe$f, probe$g, TRUE, probe$evals, probe$grads)
    }
    probe$found
  }
  # The components of g_part searched as steepest_on() does, and where that
  # finds no more than `level` and there are several, once more in their
  # relative sizes, -g_i max(|x_i|, t_i)^2 (t_i the typical size), each
  # first moved by at most a thousandth of its size: a stiff one among them
  # can cut the first search short while a soft one is far from its minimum;
  # and where that finds no more either, each of the five with the largest
  # relative gradient |g_i| max(|x_i|, t_i) alone: a coordinate at a kink
  # of fn (an absolute deviation) leads both directions, and any step along
  # them crosses the kink at once. TRUE where one found more than `level`,
  # with its point in `out`.
  search_hidden <- function(g_part, level) {
    steepest_on(g_part)
    if (out$t > 0 && f - out$f > level) return(TRUE)
    search_relative(g_part, level) || search_leading(g_part, level)
  }
  # Searches along each of the five components of g_part with the largest
  # relative gradient alone, as search_hidden() makes them.
  search_leading <- function(g_part, level) {
    for (g_one in leading_components(g_part, x, calls$typical)) {
      steepest_on(g_one)
      if (out$t > 0 && f - out$f > level) return(TRUE)
    }
    FALSE
  }
  # The second of those searches alone, on the components of g_part.
  search_relative <- function(g_part, level) {
    if (sum(g_part != 0) < 2L) return(FALSE)
    dir <- relative_size_direction(g_part, x, calls$typical)
    if (is.null(dir)) return(FALSE)
    box_search(fn, gr, x, f, g_part, dir$d, dir$slope, lower, upper, moving, dir$t0,
               ctrl$c1, ctrl$c2, TRUE, ctrl$max_ls, out)
    fn_calls <<- fn_calls + out$evals
    gr_calls <<- gr_calls + out$grads
    out$t > 0 && f - out$f > level
  }
  # As in lbfgs_iterate(): where fn changes over far less than the
  # differences' steps at x, no stopping test may hold; the steps are then
  # shortened, and the gradient they give at x returned (see
  # shorter_steps()); NULL where no such change shows.
  narrow_at <- function(level, within = NULL) {
    shorter <- if (differences) shorter_steps(calls, gr, x, f, progress(), level, within)
    gr_calls <<- gr_calls + sum(shorter$grads)
    shorter
  }
  # As in lbfgs_iterate(), the new state is taken with no call in between.
  ended <- watched_loop(while (is.na(code)) {
    if (iteration >= maxit) {
      code <- 1L
      message <- messages[["maxit"]]
      break
    }
    # The gradient taken again at x with shorter steps can leave no
    # variable free: the test asked of a new iterate, asked of it.
    if (!any(free) && !reopened()) {
      code <- 0L
      message <- messages[["zero_box"]]
      break
    }
    # What gr says of fixed variables plays no part, NA included.
    g_moving <- g
    if (any_fixed) g_moving[fixed] <- 0
    decrease <- if (is.null(dir)) NA_real_ else -dir$slope / 2
    k_model <- k
    # A failed search along the quasi-Newton direction is repeated once
    # along projected steepest descent with the memory cleared. A step that
    # a search along coordinates the model could not see found at the end
    # of the last iteration is taken as it is.
    if (pending) {
      pending <- FALSE
      along_memory <- FALSE
    } else for (attempt in 1:2) {
      along_memory <- !is.null(dir)
      if (!along_memory) {
        dir <- box_steepest(x, g, lower, upper, fixed, free,
                            if (is.finite(gamma)) 1 / gamma else 1)
      }
      # With no more parameters than pairs the memory's step is a whole
      # quasi-Newton step, and one that leaves the box across two bounds or
      # more at once can be far longer than the box along a soft direction
      # (the valley of a fit on raw covariates): projected, it puts the run
      # in a corner, off the valley, from which the searches of an
      # ill-conditioned model do not find their way back. Its first trial
      # is then the point where it meets the first of those bounds, as in
      # L-BFGS-B, and the bounds are taken one at a time. With more
      # parameters the projection stays: it finds the bounds that hold at a
      # large problem's solution in far fewer evaluations.
      t0 <- if (along_memory && n <= m) first_bound_step(x, dir$d, lower, upper, dir$t0) else
        dir$t0
      box_search(fn, gr, x, f, g_moving, dir$d, dir$slope, lower, upper, moving, t0,
                 ctrl$c1, ctrl$c2, !along_memory, ctrl$max_ls, out)
      fn_calls <- fn_calls + out$evals
      gr_calls <- gr_calls + out$grads
      searched <- dir
      dir <- NULL
      if (out$t > 0 || !along_memory) break
      along_memory <- FALSE
      cleared <- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
      k <- 0L
      resets <- resets + 1L
    }
    if (out$t == 0 && k_model > 0L &&
        isTRUE(secant_decrease(g_moving[free], S[free, k_model], Y[free, k_model]) >
                 rounding_level(f, g_moving, x))) {
      # And once more along the newest pair's secant step (see
      # secant_direction()), where it predicts more than rounding.
      secants <- newest_secants(g_moving, S, Y, k_model)
      dir <- secant_direction(g_moving, secants$s, secants$y, free, x, lower, upper)
      if (!is.null(dir)) {
        # What the steepest descent search saw is what flat_search() judges:
        # this one leaves out the coordinates no pair shows a curvature for.
        seen <- list(out$first_f, out$first_linear, out$rise_linear, out$rises)
        box_search(fn, gr, x, f, g_moving, dir$d, dir$slope, lower, upper, moving, 1,
                   ctrl$c1, ctrl$c2, FALSE, ctrl$max_ls, out)
        fn_calls <- fn_calls + out$evals
        gr_calls <- gr_calls + out$grads
        if (out$t == 0) {
          out$first_f <- seen[[1]]
          out$first_linear <- seen[[2]]
          out$rise_linear <- seen[[3]]
          out$rises <- seen[[4]]
        }
      }
      dir <- NULL
    }
    if (out$t == 0) {
      level <- rounding_level(f, g_moving, x)
      # The model's prediction, as in decrement_stop(), confirmed by the
      # newest pair's secants, which a badly scaled problem cannot hide from.
      Y_tested <- if (differences) Y_secant else Y
      certified <- !is.na(decrease) && decrease <= level && k_model > 0L &&
        memory_secant_decrease(g[free], S[free, , drop = FALSE],
                               Y_tested[free, , drop = FALSE], k_model) <= 100 * level
      at_floor <- certified || flat_search(out, f, level)
      # With a gradient, where no floor holds on the rounding level's
      # estimate, fn's rounding as fn shows it (see lbfgs_iterate()): a
      # logistic fit on raw covariates rounds beyond its value's level.
      if (!at_floor && !differences && !is.na(decrease) && k_model > 0L) {
        measured <- measured_rounding(fn, x, f, g_moving, lower, upper)
        fn_calls <- fn_calls + measured$evals
        if (measured$level > level) {
          level <- measured$level
          certified <- decrease <= level &&
            memory_secant_decrease(g[free], S[free, , drop = FALSE],
                                   Y_tested[free, , drop = FALSE], k_model) <= 100 * level
          at_floor <- certified || flat_search(out, f, level)
        }
      }
      noise <- NULL
      misled <- FALSE
      noise_floor <- FALSE
      # Where a floor holds already, looked into only where the steps may
      # be far too long: set by a parscale, or by the start's sizes where a
      # free parameter has fallen far below its own; with no more
      # parameters than m, where the test is cheap, also where a variable
      # binds, for the truncation test of the binding set, and where there
      # are pairs, whose secants tell what the extrapolated gradient would
      # still bring: steps set by the parameters' own sizes can be far
      # longer than the distance over which fn's curvature changes (raw
      # covariates whose coefficients are in the hundreds of thousands),
      # and their error hide a slope that the extrapolated gradient shows
      # (only the steps' length changes then). Without pairs nothing tells
      # that slope from quotients that rounding alone moves by more than
      # its estimate, as at a constrained minimum where the slope is 0.
      looked <- !at_floor || isTRUE(calls$sized) ||
        any(x[free] != 0 & abs(x[free]) < calls$typical[free] / 64)
      small_n <- !looked && n <= m && k_model > 0L
      if (differences && (looked || n <= m && (k_model > 0L || any(!free & !fixed)))) {
        # With differences, also where every free component of the gradient
        # is within its own error; but not where the differences, stepped
        # by a parscale or by sizes a parameter fell far below (with no
        # more parameters than m, by any sizes), have an error that is
        # mostly truncation (see lbfgs_iterate()), which may
        # have misled the search, unless the newest pair's secants put what
        # the extrapolated gradient could still bring below the rounding
        # level, or what the stopping tests accept.
        noise <- difference_noise(gr, x, g_moving, free, f, lower, upper, calls$typical)
        gr_calls <- gr_calls + 2L
        accepted <- max(level, dtol_bound(f, dtol, progress()))
        misled <- (looked || small_n) && noise$truncation &&
          !(k_model > 0L && isTRUE(secant_decrease(noise$extrapolated[free], S[free, k_model],
                                                   Y_tested[free, k_model]) <= accepted))
        # Nor where a variable binds on the truncation alone (see
        # bound_by_truncation()): the steps are shortened as well, and the
        # binding set taken again on the gradient they give.
        rebound <- bound_by_truncation(x, g, noise, free, lower, upper, fixed, f,
                                       difference_steps(x, calls$typical) * calls$step_factor)
        misled <- misled || rebound
        # A floor that stands on the free components' error alone, where
        # that error is truncation hiding a slope (see sign_hidden()), holds
        # the searches below back as any floor does, but the run does not
        # end with code 0 on it.
        noise_floor <- !misled && !at_floor && all(noise$noisy[free]) &&
          sign_hidden(noise, g_moving, free, S, Y_tested, k_model, accepted)
        at_floor <- !misled && (at_floor || all(noise$noisy[free]))
        if (misled && !isTRUE(calls$sized) && (looked || rebound)) {
          # A parameter far below its typical size is stepped by its own
          # size as well from now on, and the iteration taken again from x
          # with the gradient that gives.
          calls$sized <- TRUE
          g_sized <- finite_gradient(gr, x)
          gr_calls <- gr_calls + 1L
          if (!is.null(g_sized)) {
            g <- g_sized
            free <- !binding_set(x, g, lower, upper, fixed)
            next
          }
        }
        if ((misled || !at_floor && isTRUE(calls$scale_par)) &&
            isTRUE(calls$step_factor > 1 / 64) && all(is.finite(noise$quarter[free]))) {
          # The steps are too long for the problem here, or, set by a
          # parscale and leading the searches nowhere, may be: a quarter as
          # long from now on, and the iteration again from x with the
          # gradient they give, which is the last one taken.
          calls$step_factor <- calls$step_factor / 4
          taken <- if (rebound) !fixed & is.finite(noise$quarter) else free
          g[taken] <- noise$quarter[taken]
          free <- !binding_set(x, g, lower, upper, fixed)
          next
        }
      }
      if (!at_floor && !is.null(noise) && any(noise$noisy[free])) {
        # The components within their error can swamp the others, whose
        # descent the searches then missed: one more along projected
        # steepest descent on the others alone.
        g_clean <- g_moving
        g_clean[noise$noisy] <- 0
        steepest_on(g_clean)
        # Where it too saw nothing but rounding, there is nothing to find;
        # but not where the others' quotients are truncation that hides a
        # slope (at the shortest steps, where they could not be shortened
        # again): the search followed them.
        if (out$t == 0) at_floor <- !misled && flat_search(out, f, level)
      }
      shown <- shown_secants(S, Y_tested, k_model, cleared, differences)
      if (out$t == 0 && at_floor && !certified && !is.null(shown)) {
        # A flat steepest descent search saw the coordinates that lead the
        # gradient, stiff ones where the problem has them; a soft one far
        # from its minimum can hide behind them (a location beside Poisson
        # rates). One more search, along steepest descent on the
        # coordinates on which the newest secants leave more than rounding
        # to find (those last cleared where there are none: see
        # shown_secants()), where those are not all the free ones. Where it
        # finds nothing, or no more than rounding, the floor stands.
        shares <- secant_shares(g_moving, shown$S, shown$Y, shown$k)
        hidden <- free & shares > level
        if (any(hidden) && !all(hidden[free])) {
          g_hidden <- g_moving
          g_hidden[!hidden] <- 0
          if (!search_hidden(g_hidden, level)) out$t <- 0
        } else if (all(hidden[free]) && any(is.finite(shares[free]))) {
          # Every free coordinate is hidden, and those with a secant show
          # more than rounding left: the search that saw nothing was led by
          # the stiffest of them. One more in their relative sizes, and
          # where that finds nothing, along each of the five that lead the
          # relative gradient alone (one at its kink leads both).
          g_free <- g_moving
          g_free[!free] <- 0
          if (!search_relative(g_free, level) && !search_leading(g_free, level)) out$t <- 0
        }
      }
      if (out$t == 0 && !certified) {
        # A failed steepest descent search, flat or not, says little where
        # stiff coordinates lead the gradient and a soft one, far from its
        # minimum, has a relative gradient |g_i x_i| far above the rounding
        # level (Poisson rates many orders of magnitude apart): one more
        # search, along steepest descent in the logarithms of the
        # parameters, -g_i x_i^2, which first moves each by at most a
        # thousandth of its size. Where it finds nothing either, the floor
        # stands, or the failure.
        relative <- abs(g_moving * x)
        relative[!free] <- 0
        if (isTRUE(1e-3 * sum(relative) > 100 * level)) {
          dir <- relative_direction(x, g_moving, free)
          if (!is.null(dir)) {
            box_search(fn, gr, x, f, g_moving, dir$d, dir$slope, lower, upper, moving,
                       dir$t0, ctrl$c1, ctrl$c2, TRUE, ctrl$max_ls, out)
            fn_calls <- fn_calls + out$evals
            gr_calls <- gr_calls + out$grads
          }
          dir <- NULL
        }
      }
      if (out$t == 0 && at_floor && (k_model > 0L || !is.null(cleared)) && sum(free) <= m) {
        # Nor do they see a free direction that the pairs' gradient changes
        # all but leave out (see lbfgs_iterate()): fn decides along g's
        # part there; what it finds beyond rounding is the next iterate.
        # Also where a reset has left no pairs, on those it cleared.
        probe_left_out(k_model, level)
      }
      # As in lbfgs_iterate(): with few parameters (10 by differences, 5
      # with a gradient), all of them free, floor or not, the Newton step
      # fn itself measures shows a floor or the next iterate (see
      # newton_floor()); where it shows neither, the floor or the failure
      # stands. A point it would take outside the box is not evaluated.
      newton_dtol <- FALSE
      if (out$t == 0 && n <= (if (differences) 10L else 5L) && all(free) &&
          (k_model > 0L || isTRUE(ncol(cleared$S) > 0L))) {
        H <- newton_start(newton_H, S, Y, gamma, n, k_model, NULL, cleared)
        newton <- newton_floor(fn, gr, x, f, H, level, max(level, dtol_bound(f, dtol, progress())),
                               lower, upper)
        newton_H <- newton$H
        fn_calls <- fn_calls + newton$evals
        gr_calls <- gr_calls + newton$grads
        if (newton$moved) settle(out, 1, newton$x, newton$f, newton$g, TRUE, 0L, 1L)
        if (newton$floor) noise_floor <- FALSE
        newton_dtol <- !at_floor && newton$floor && !newton$moved &&
          isTRUE(newton$decrease > level)
        at_floor <- (newton$floor || at_floor) && !newton$moved
      }
      # As in lbfgs_iterate(): where fn changes over far less than the
      # steps, the run goes on from x with steps a quarter as long (down to
      # a 64th); at the shortest, it ends with code 2.
      shorter <- if (out$t == 0) narrow_at(level)
      narrow <- !is.null(shorter)
      if (!is.null(shorter$g)) {
        g <- shorter$g
        free <- !binding_set(x, g, lower, upper, fixed)
        next
      }
      if (out$t == 0) {
        if (at_floor && !narrow && reopened()) next
        at_floor <- at_floor && !noise_floor
        code <- if (at_floor && !narrow) 0L else 2L
        message <- messages[[if (narrow) "narrow" else if (newton_dtol) "dtol_progress" else
          if (at_floor) "rounding" else "no_decrease"]]
        break
      }
    }
    iteration <- iteration + 1L
    s <- out$x - x
    y <- out$g - g
    if (any_fixed) y[fixed] <- 0
    gamma_new <- pair_gamma(s, y, eps)
    if (is.na(gamma_new) && along_memory && out$evals == 1L) {
      # A first step along the memory, taken at once, whose pair shows no
      # curvature: the path is as steep at its end as at x. Left out, and
      # the memory could no longer learn and would repeat the same short
      # steps (as along a curved valley, nearly straight over a step of a
      # stale model): the step is lengthened as steepest descent's is.
      longer <- lengthened(fn, gr, x, f, g_moving, searched$d, searched$slope, lower, upper,
                           moving, out$t, out$x, out$f, out$g, ctrl$c1, 1, ctrl$max_ls - 1L)
      fn_calls <- fn_calls + longer$evals
      gr_calls <- gr_calls + longer$grads
      if (longer$t > out$t) {
        settle(out, longer$t, longer$x, longer$f, longer$g, TRUE, out$evals + longer$evals,
               out$grads + longer$grads)
        s <- out$x - x
        y <- out$g - g
        if (any_fixed) y[fixed] <- 0
        gamma_new <- pair_gamma(s, y, eps)
      }
    }
    if (!is.na(gamma_new)) {
      if (k == m) {
        if (m > 1L) {
          if (shift$in_place) {
            S[, shift$older] <- S[, shift$newer]
            Y[, shift$older] <- Y[, shift$newer]
          } else {
            S <- S[, shift$rotate, drop = FALSE]
            Y <- Y[, shift$rotate, drop = FALSE]
          }
          if (differences) Y_secant <- Y_secant[, shift$rotate, drop = FALSE]
        }
      } else {
        k <- k + 1L
      }
      S[, k] <- s
      Y[, k] <- y
      # the rounding of the larger |f| of the pair's ends
      if (differences) {
        Y_secant[, k] <- rounding_changes(y, max(abs(f), abs(out$f)), calls$steps)
      }
      gamma <- gamma_new
    } else {
      skipped <- skipped + 1L
    }
    f_older <- f_old
    f_old <- f
    x <- out$x
    f <- out$f
    g <- out$g

    free <- !binding_set(x, g, lower, upper, fixed)
    gnorm <- free_norm(g, free)
    row <- row + 1L
    if (row > length(tr_value)) {
      grown <- 2L * length(tr_value)
      length(tr_iteration) <- length(tr_value) <- length(tr_grad_norm) <- grown
      length(tr_step) <- length(tr_fn) <- length(tr_gr) <- grown
    }
    tr_iteration[row] <- iteration
    tr_value[row] <- f
    tr_grad_norm[row] <- gnorm
    tr_step[row] <- out$t
    tr_fn[row] <- fn_calls + calls$fn_calls
    tr_gr[row] <- gr_calls
    if (is.na(f_first)) f_first <- f
    if (verbose) trace_line(iteration, f, gnorm, out$t, tr_fn[row], gr_calls)
    if (!is.null(notify) && notify(iteration, x, f, g, out$t, tr_fn[row], gr_calls)) {
      code <- 6L
      message <- messages[["callback"]]
      break
    }

    stop_why <- NULL
    if (gnorm <= gtol) {
      if (reopened()) next
      stop_why <- messages[[if (gnorm == 0) "zero_box" else "gtol_box"]]
    } else if (f_old - f <= ftol * max(abs(f_old), abs(f), 1)) {
      if (reopened()) next
      # Not where fn finds more along the free directions that the pairs
      # leave out (see lbfgs_iterate()), which the next iteration takes.
      if (ftol == 0 && k > 0L && sum(free) <= m &&
          probe_left_out(k, rounding_level(f, if (any_fixed) replace(g, fixed, 0) else g, x))) {
        pending <- TRUE
        dir <- NULL
        next
      }
      # With ftol 0 this is a step that left fn unchanged: rounding.
      stop_why <- messages[[if (ftol > 0) "ftol" else "rounding"]]
    }
    if (!is.null(stop_why)) {
      # Nor where fn changes over far less than the steps (see
      # lbfgs_iterate()).
      within <- function(g) free_norm(g, !binding_set(x, g, lower, upper, fixed)) <= gtol
      shorter <- narrow_at(rounding_level(f, g, x), within)
      if (!is.null(shorter$g)) {
        g <- shorter$g
        free <- !binding_set(x, g, lower, upper, fixed)
        dir <- NULL
        next
      }
      code <- if (is.null(shorter)) 0L else 2L
      message <- if (is.null(shorter)) stop_why else messages[["narrow"]]
      break
    }
    trusted <- dtol > 0 && along_memory && model_held(f_old - f, out$t, decrease)
    if (k > 0L) {
      dir <- box_memory_direction(x, g, S, Y, gamma, k, lower, upper, fixed, free, eps,
                                  looks_for_diagonal(iteration, diagonal_from, diagonal,
                                                     look_every))
      diagonal <- isTRUE(dir$diagonal)
      if (!is.null(dir) && !dir$descent) {
        dir <- NULL
        cleared <- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
        k <- 0L
        resets <- resets + 1L
      } else if (!is.null(dir) && trusted) {
        g_moving <- g
        if (any_fixed) g_moving[fixed] <- 0
        y_tested <- if (differences) Y_secant[, k] else Y[, k]
        second <- secant_decrease(g[free], S[free, k], y_tested[free])
        why <- decrement_stop(dir$slope, f, g_moving, x, dtol, f_old - f, second, progress(),
                              f_older - f_old)
        if (is.null(why) && differences && !is.finite(second) &&
            !is.null(decrement_stop(dir$slope, f, g_moving, x, dtol, f_old - f, 0, progress(),
                                    f_older - f_old))) {
          # As in lbfgs_iterate(): where only free coordinates on which the
          # newest pair shows no curvature (their gradient changes within
          # the differences' rounding) hold the test back, and the older
          # pairs leave no more than it accepts on the others, a search along
          # steepest descent on those coordinates alone decides.
          level <- rounding_level(f, g_moving, x)
          shares <- secant_shares(g_moving, S, Y_secant, k)
          hidden <- free & is.infinite(shares)
          seen <- free & !hidden
          if (!all(hidden[free]) &&
              !any(shares[seen] > 100 * max(level, dtol_bound(f, dtol, progress())))) {
            g_hidden <- g_moving
            g_hidden[!hidden] <- 0
            if (any(hidden) && search_hidden(g_hidden, level)) {
              pending <- TRUE
              dir <- NULL
            } else {
              why <- decrement_stop(dir$slope, f, g_moving, x, dtol, f_old - f, 0, progress(),
                                    f_older - f_old)
            }
            g_hidden <- NULL
          }
        }
        # As in lbfgs_iterate(): fn decides along the free directions that
        # the pairs' gradient changes all but leave out, within the box.
        crawl <- !is.null(why) && -dir$slope / 2 > 0.01 * (f_old - f)
        if (!is.null(why) && (sum(free) <= m || crawl)) {
          level <- max(rounding_level(f, g_moving, x), dtol_bound(f, dtol, progress()))
          if (probe_left_out(k, level, crawl)) {
            pending <- TRUE
            dir <- NULL
            why <- NULL
          }
        }
        # As at a failed search: where fn changes over far less than the
        # steps, no stop.
        shorter <- if (!is.null(why)) narrow_at(rounding_level(f, g_moving, x))
        if (!is.null(shorter)) {
          why <- NULL
          if (is.null(shorter$g)) {
            code <- 2L
            message <- messages[["narrow"]]
          } else {
            g <- shorter$g
            free <- !binding_set(x, g, lower, upper, fixed)
            dir <- NULL
            next
          }
        }
        # As in lbfgs_iterate(): by differences with five parameters or
        # fewer, all of them free, the Newton step measured with fn alone
        # decides; where it moved x, the point it reached is the next
        # iterate. Not near a minimum of value 0.
        if (!is.null(why) && differences && n <= 5L && all(free) && k > 0L &&
            !isTRUE(abs(f) <= dtol^(2 / 3) * progress())) {
          level <- rounding_level(f, g_moving, x)
          H <- newton_start(newton_H, S, Y, gamma, n, k, NULL, cleared)
          accepted <- max(level, dtol_bound(f, dtol, progress()))
          newton <- newton_floor(fn, gr, x, f, H, level, accepted, lower, upper)
          fn_calls <- fn_calls + newton$evals
          gr_calls <- gr_calls + newton$grads
          newton_H <- newton$H
          if (newton$moved) {
            settle(out, 1, newton$x, newton$f, newton$g, TRUE, 0L, 1L)
            pending <- TRUE
            dir <- NULL
            why <- NULL
          }
        }
        if (!is.null(why) && !reopened()) {
          code <- 0L
          message <- why
        }
      }
    }
  }, watch)
  if (!is.null(ended)) {
    code <- ended
    message <- stop_message(ended)
  }

  rows <- seq_len(row)
  trace <- trace_frame(tr_iteration[rows], tr_value[rows], tr_grad_norm[rows], tr_step[rows],
                       tr_fn[rows], tr_gr[rows])
  counts <- c("function" = fn_calls + calls$fn_calls, gradient = gr_calls)
  list(x = x, f = f, f_old = f_old, f_first = f_first, g = g,
       counts = counts, iterations = iteration, code = code, message = message,
       skipped = skipped, resets = resets, trace = trace, diagonal = diagonal,
       memory = if (k == 0L && !is.null(cleared)) cleared else end_memory(S, Y, k, gamma, Y_secant),
       reset = k == 0L && !is.null(cleared), steepest = k > 0L && is.null(dir),
       cleared_Y = kept_cleared(cleared, k, n, m),
       pending = if (pending) list(x = out$x, f = out$f, g = out$g, t = out$t),
       newton_H = newton_H)
}

# Whether a variable binds only on the differences' truncation: one held
# at its bound by the gradient at x that the gradient with the steps a
# quarter as long would free, or the one extrapolated from the two
# halvings (Richardson), where its component changed by far more than
# f's rounding, at its size `f`, can make of a quotient over the shortest
# of those steps (`h` the steps of the gradient at x) as they first
# halved, and less the second time (the error falls with the steps, as
# truncation does; rounding's grows) or again by far more than that.
# Stiff coordinates beside a far softer one can put a quotient at a bound
# off by far more than the slope there, and of the wrong sign: the
# iteration then holds a variable that should move, and can see no
# descent in the others.
bound_by_truncation <- function(x, g, noise, free, lower, upper, fixed, f, h) {
  bound <- !free & !fixed
  if (!any(bound)) return(FALSE)
  e <- abs(noise$half - g)[bound]
  e_next <- abs(noise$quarter - noise$half)[bound]
  rounding <- 8 * .Machine$double.eps * abs(f) / (h[bound] / 4)
  extrapolated <- noise$quarter[bound] + (noise$quarter - noise$half)[bound] / 3
  freed <- !binding_set(x[bound], noise$quarter[bound], lower[bound], upper[bound], FALSE) |
    !binding_set(x[bound], extrapolated, lower[bound], upper[bound], FALSE)
  any(freed & e > 10 * rounding & (e_next < e | e_next > 100 * rounding), na.rm = TRUE)
}

# Whether the error of the free components (see difference_noise()) is
# truncation that hides a slope: a quotient that changed sign as the steps
# shortened twice, by far more than f's rounding could move it, and the
# gradient extrapolated from the halvings shows more decrease along the
# newest pair's secants than the stopping tests accept. Steps set by
# coefficients in the hundreds of thousands can be far longer than the
# distance over which fn's curvature changes, and the quotients over them
# then jump about (-8.1e4, -2.8e3, 6.8e3 where the slope is 5.3e3):
# within their own error, yet nothing like rounding. At a minimum they
# shrink towards a slope that the secants show to be spent.
sign_hidden <- function(noise, g, free, S, Y, k, accepted) {
  if (k == 0L) return(FALSE)
  e <- (noise$half - g)[free]
  flipped <- sign(noise$quarter[free]) * sign(g[free]) < 0 & abs(e) > 100 * noise$rounding
  any(flipped, na.rm = TRUE) &&
    isTRUE(secant_decrease(noise$extrapolated[free], S[free, k], Y[free, k]) > accepted)
}

# Binding variables: fixed, or at a bound with the gradient pushing outward.
binding_set <- function(x, g, lower, upper, fixed) {
  fixed | (x <= lower & g > 0) | (x >= upper & g < 0)
}

# The largest gradient component of the free variables: a binding variable
# has converged, a free one has when its component is small, however near a
# bound it is (0 where every variable binds).
free_norm <- function(g, free) {
  if (any(free)) max(abs(g[free])) else 0
}

# Minus the product over the free rows, zeroed where it would leave the box
# at once, with its slope g'd over the variables that move (the first trial
# step is 1). NULL where no stored pair has positive curvature on the free
# rows; `descent` says whether the slope is negative, `diagonal` whether
# the product took a diagonal initial matrix, which it looks for where
# `diagonal` asks (see looks_for_diagonal()).
box_memory_direction <- function(x, g, S, Y, gamma, k, lower, upper, fixed, free, eps,
                                 diagonal = FALSE) {
  n <- length(x)
  free <- which(free)
  d <- numeric(n)
  # With every variable free, the stored pairs all have positive curvature
  # and the product needs no copies.
  if (length(free) == n) {
    d0 <- if (diagonal) initial_diagonal(S, Y, k, gamma)
    d <- -model_product(g, S, Y, gamma, n, k, d0)
    diagonal <- !is.null(d0)
  } else {
    product <- free_product(g, S, Y, k, free, eps, diagonal)
    diagonal <- isTRUE(attr(product, "diagonal"))
    d[free] <- -product
  }
  if (!isTRUE(any(d != 0))) return(NULL)
  d[(x <= lower & d < 0) | (x >= upper & d > 0)] <- 0
  g[fixed] <- 0
  slope <- sum(g * d)
  list(d = d, slope = slope, t0 = 1, descent = is.finite(slope) && slope < 0,
       diagonal = diagonal)
}

# Steepest descent in the logarithms of the free variables, -g_i x_i^2,
# with its slope and a first step that moves each by at most a thousandth
# of its size; NULL where it is no descent direction. Near the largest
# doubles the slope, a sum of squares, can overflow: the direction is then
# taken on g relative to its largest free component.
relative_direction <- function(x, g, free) {
  d <- -g * x^2
  d[!free] <- 0
  slope <- sum(g * d)
  reach <- max(abs(g * x)[free])
  if (!is.finite(slope) && is.finite(reach)) {
    u <- g / max(abs(g[free]))
    d <- -u * x^2
    d[!free] <- 0
    slope <- sum(g * d)
    reach <- max(abs(u * x)[free])
  }
  if (!(is.finite(slope) && slope < 0)) return(NULL)
  list(d = d, slope = slope, t0 = 1e-3 / reach)
}

# g_part with all but one of its components set to 0, for each of the
# (at most) `most` nonzero ones with the largest relative gradient
# |g_i| max(|x_i|, t_i), the largest first; none where fewer than two are
# nonzero, since a search on all of them has taken the one. Twenty: any
# number of coordinates on their kinks can lead the relative gradient, the
# one off its kink behind them (a sum of 20 weighted absolute deviations
# stopped on a floor 3 per cent above its minimum with five), and the
# searches cost calls only where a floor is in question.
leading_components <- function(g_part, x, typical, most = 20L) {
  ones <- which(g_part != 0)
  if (length(ones) < 2L) return(list())
  # (one number where the sizes are all 1)
  if (length(typical) > 1L) typical <- typical[ones]
  relative <- abs(g_part[ones]) * pmax(abs(x[ones]), typical)
  lapply(ones[order(relative, decreasing = TRUE)][seq_len(min(most, length(ones)))],
         function(i) {
           g_one <- numeric(length(g_part))
           g_one[[i]] <- g_part[[i]]
           g_one
         })
}

# Projected steepest descent over the free variables, first tried at the
# Cauchy point of the path (see cauchy_step()) where that is further than a
# step of unit length, so that bounds the path meets are reached at once;
# where the squares overflow or underflow, the direction is scaled to unit
# length instead, and tried with a step of 1.
box_steepest <- function(x, g, lower, upper, fixed, free, theta = 1) {
  d <- numeric(length(x))
  d[free] <- -g[free]
  d[(x <= lower & d < 0) | (x >= upper & d > 0)] <- 0
  g[fixed] <- 0
  t0 <- 1 / sqrt(sum(d^2))
  if (!(is.finite(t0) && t0 > 0)) {
    d <- d / max(abs(d))
    d <- d / sqrt(sum(d^2))
    t0 <- 1
  } else {
    # Only where the path meets a bound before the model's minimum: the
    # step is then to the bounds the path reaches.
    t_cauchy <- cauchy_step(x, d, lower, upper, theta)
    if (t_cauchy > t0 && any(d != 0 & t_cauchy >= breakpoints(x, d, lower, upper))) {
      t0 <- t_cauchy
    }
  }
  list(d = d, slope = sum(g * d), t0 = t0)
}

# The steps at which each variable meets its bound along x + t d (Inf where
# it never does).
breakpoints <- function(x, d, lower, upper) {
  breaks <- rep_len(Inf, length(x))
  up <- d > 0
  down <- d < 0
  breaks[up] <- (upper[up] - x[up]) / d[up]
  breaks[down] <- (lower[down] - x[down]) / d[down]
  breaks
}

# The step to the Cauchy point along the projected path P(x + t d), d minus
# the gradient on the free variables: the first minimizer along the path of
# the model g'p + theta |p|^2 / 2 of the change, p = P(x + t d) - x, with
# theta the curvature of the scaled identity (1 / gamma of the newest pair,
# 1 with none, as L-BFGS-B takes it). The path is a line up to each
# variable's breakpoint, where it meets its bound and stops moving; the
# model is a quadratic on each segment.
cauchy_step <- function(x, d, lower, upper, theta) {
  breaks <- breakpoints(x, d, lower, upper)
  moving <- which(d != 0)
  moving <- moving[order(breaks[moving])]
  # Along the current segment: the slope of the model at its start, f1, and
  # its curvature, f2; g'dj = -|dj|^2 on the variables still moving.
  dd <- sum(d[moving]^2)
  f1 <- -dd
  f2 <- theta * dd
  t <- 0
  for (i in moving) {
    t_break <- breaks[[i]]
    if (f1 >= 0) return(t)
    t_min <- t - f1 / f2
    if (t_min <= t_break) return(t_min)
    # Past the breakpoint, variable i stops: the slope at the breakpoint,
    # less its own part, and the curvature without it.
    f1 <- f1 + (t_break - t) * f2
    di <- d[[i]]
    f1 <- f1 + di^2 - theta * (t_break * di) * di
    f2 <- f2 - theta * di^2
    t <- t_break
    if (!(f2 > 0)) return(t)
  }
  t
}

# The product over the rows of the free variables, from the stored pairs
# whose curvature on those rows is positive, scaled by the newest of them
# (or, where `diagonal` asks and initial_diagonal() finds one, over that
# diagonal, said in attribute "diagonal"); all zeros where no pair
# qualifies.
free_product <- function(g, S, Y, k, free, eps, diagonal = FALSE) {
  Sf <- S[free, seq_len(k), drop = FALSE]
  Yf <- Y[free, seq_len(k), drop = FALSE]
  sy <- colSums(Sf * Yf)
  yy <- colSums(Yf * Yf)
  keep <- which(sy > eps * sqrt(colSums(Sf * Sf)) * sqrt(yy))
  if (length(keep) == 0L) return(numeric(length(free)))
  newest <- keep[length(keep)]
  gamma <- sy[newest] / yy[newest]
  if (!(is.finite(gamma) && yy[newest] >= .Machine$double.xmin)) {
    # y'y beyond the normal numbers (see pair_gamma())
    gamma <- pair_gamma(Sf[, newest], Yf[, newest], eps)
    if (is.na(gamma)) return(numeric(length(free)))
  }
  if (length(keep) < k) {
    Sf <- Sf[, keep, drop = FALSE]
    Yf <- Yf[, keep, drop = FALSE]
  }
  d0 <- if (diagonal) initial_diagonal(Sf, Yf, length(keep), gamma)
  structure(model_product(g[free], Sf, Yf, gamma, length(free), length(keep), d0),
            diagonal = !is.null(d0))
}

# The step along d at which x + t d meets the first bound it crosses,
# where a step of t0 would cross two or more that lie farther from x than
# a difference step (eps^(1/3) times max(|x|, 1)); else t0. Bounds closer
# than that are left to the projection: in a box narrower than the steps a
# variable is all but at its bound, and steps cut short at it would crawl.
# So is one at a bound, which d points out of (the projection holds it) or
# across the box to the other, where steps cut short at each in turn left
# a variable going from bound to bound while the others crawled (a
# quadratic whose minimum lies at a bound of another). The step is a few
# units in the last place longer, so that the projection puts that
# variable on its bound: x + t d can round short of it, and the next step
# to it would be as short.
first_bound_step <- function(x, d, lower, upper, t0) {
  room <- breakpoints(x, d, lower, upper)
  distance <- ifelse(d > 0, upper - x, x - lower)
  far <- distance > .Machine$double.eps^(1 / 3) * pmax(abs(x), 1)
  crossed <- room > 0 & room < t0 & far & x > lower & x < upper
  if (sum(crossed) >= 2L) min(room[crossed]) * (1 + 8 * .Machine$double.eps) else t0
}

# Backtracking along the projection arc x(t) = P(x + t d): the first trial
# point with strict and sufficient decrease and a finite gradient is taken.
# A trial that fails is followed by the minimizer of the quadratic through
# f0, the slope and the trial's value, kept within [0.1 t, 0.5 t]; a value
# or gradient that is not finite, or a trial point that is not, divides the
# step by 4; `moving` marks the variables that are not fixed (NULL where
# none is), the only ones whose gradient must be finite. With `extend`, a
# first trial point taken at once where the path is still steep (its slope
# below c2 times the first) is followed by steps four times as long while
# fn keeps falling. Writes t (0 when the budget runs out), x, f, g, evals
# and grads into `out`, and on failure the first trial's value and linear
# decrease, `rise_linear` (see rise_bound()) and `rises` (see
# wolfe_search()).
box_search <- function(fn, gr, x, f0, g0, d, slope, lower, upper, moving, t0, c1, c2, extend,
                       max_evals, out) {
  n <- length(x)
  trials <- evals <- grads <- 0L
  found <- FALSE
  t <- t0
  rises <- no_rises
  rise <- 4 * .Machine$double.eps * abs(f0)
  exact <- isTRUE(out$slope_exact)
  rose_linear <- rose <- NULL
  while (trials < max_evals) {
    trials <- trials + 1L
    xt <- pmin(pmax(x + t * d, lower), upper)
    ft <- NA_real_
    if (is.finite(sum(xt)) || all(is.finite(xt))) {
      evals <- evals + 1L
      ft <- fn(xt)
      if (!(is.double(ft) && length(ft) == 1L && is.null(attributes(ft)))) ft <- fn_value(ft)
    }
    if (trials == 1L) {
      first_f <- ft
      first_linear <- -sum(g0 * (xt - x))
    }
    if (!is.finite(ft)) {
      t <- t / 4
      next
    }
    if (ft < f0 && ft <= f0 + c1 * sum(g0 * (xt - x))) {
      grads <- grads + 1L
      gt <- gr(xt)
      if (!(is.double(gt) && length(gt) == n && is.null(attributes(gt)))) gt <- gr_value(gt, n)
      if (all(is.finite(if (is.null(moving)) gt else gt[moving]))) {
        found <- extend && trials == 1L
        if (found) break
        return(settle(out, t, xt, ft, gt, TRUE, evals, grads))
      }
      t <- t / 4
      next
    }
    if (ft - f0 > rise) {
      linear <- -sum(g0 * (xt - x))
      rises <- note_rise(rises, linear, ft - f0)
      if (exact) {
        rose_linear <- c(rose_linear, linear)
        rose <- c(rose, ft - f0)
      }
    }
    t_quad <- -slope * t^2 / (2 * (ft - f0 - slope * t))
    # After three trials the interpolation has shown itself a poor guide
    # (fn far from quadratic, as near a barrier): shrink tenfold at least.
    shrink <- if (trials >= 3L) c(0.01, 0.1) else c(0.1, 0.5)
    t <- if (is.finite(t_quad)) min(max(t_quad, shrink[1L] * t), shrink[2L] * t)
         else shrink[2L] * t
  }
  if (!found) {
    out$first_f <- first_f
    out$first_linear <- first_linear
    out$rise_linear <- rise_bound(rises, if (exact) rise / 2 else Inf)
    out$rises <- if (exact) list(linear = rose_linear, rise = rose)
    return(settle(out, 0, x, f0, g0, FALSE, evals, grads))
  }
  longer <- lengthened(fn, gr, x, f0, g0, d, slope, lower, upper, moving, t, xt, ft, gt, c1, c2,
                       max_evals - trials)
  settle(out, longer$t, longer$x, longer$f, longer$g, TRUE, evals + longer$evals,
         grads + longer$grads)
}

# From the point xt at step t along the arc P(x + t d), steps four times as
# long while the path is still steep there (its slope at or below c2
# times the first, `slope`: with c2 = 1, as along a stretch where fn is
# linear, its gradient the same at both ends) and fn keeps falling with
# sufficient decrease, within `budget` calls of fn: the last point taken
# (xt itself where none is) and the calls it cost. The slope along the arc
# leaves out the variables that have reached a bound.
lengthened <- function(fn, gr, x, f0, g0, d, slope, lower, upper, moving, t, xt, ft, gt, c1, c2,
                       budget) {
  n <- length(x)
  tried <- evals <- grads <- 0L
  while (tried < budget) {
    dt <- d
    dt[(xt <= lower & d < 0) | (xt >= upper & d > 0)] <- 0
    gm <- gt
    if (!is.null(moving)) gm[!moving] <- 0
    if (!isTRUE(sum(gm * dt) <= c2 * slope)) break
    tried <- tried + 1L
    t_long <- 4 * t
    x_long <- pmin(pmax(x + t_long * d, lower), upper)
    if (!(is.finite(sum(x_long)) || all(is.finite(x_long)))) break
    evals <- evals + 1L
    f_long <- fn(x_long)
    if (!(is.double(f_long) && length(f_long) == 1L && is.null(attributes(f_long)))) {
      f_long <- fn_value(f_long)
    }
    if (!(is.finite(f_long) && f_long < ft && f_long <= f0 + c1 * sum(g0 * (x_long - x)))) break
    grads <- grads + 1L
    g_long <- gr(x_long)
    if (!(is.double(g_long) && length(g_long) == n && is.null(attributes(g_long)))) {
      g_long <- gr_value(g_long, n)
    }
    if (!all(is.finite(if (is.null(moving)) g_long else g_long[moving]))) break
    t <- t_long
    xt <- x_long
    ft <- f_long
    gt <- g_long
  }
  list(t = t, x = xt, f = ft, g = gt, evals = evals, grads = grads)
}
