# The L-BFGS iteration of lbfgs_minimize() on the problem as the front end
# has scaled it: fn(x) and gr(x) are the value and the gradient to
# minimize, `start_point` holds the start x and its gradient g, and f is
# the value there, all finite;
# `calls$fn_calls` counts the calls of fn made for gradients by differences.
#
# The pairs live in two n x m matrices, the k stored ones in columns 1..k,
# oldest first, which is the order the product routine reads; the routine is
# given k and ignores the columns beyond. While the memory fills, pairs are
# written in place; once it is full, the other m - 1 pairs move one column
# to the left for each new one, since the routine must find the oldest pair
# in column 1 (see pair_shift()). The trace lives in vectors of this frame,
# updated in place.
#
# The direction for the next step is formed as soon as a step is taken, so
# that the stopping test can use the decrease it predicts.
#
# `memory` (pairs and gamma) starts the run from an earlier run's memory and
# `f_start` is the value the decrease achieved is counted from (see
# achieved(), for which `f_first` is the value at the first iterate of the
# run resumed); `watch` and `notify` are the limits and the callback (see
# watch.R).
lbfgs_iterate <- function(fn, gr, start_point, f, ctrl, calls, differences = FALSE, memory = NULL,
                          f_start = f, watch = NULL, notify = NULL, f_before = NA_real_,
                          f_first = NA_real_) {
  # The start comes in an environment, emptied here, so that neither the
  # caller nor this call's arguments hold it once the run has moved on.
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
  # Not kept beside S and Y, which the first pair copies.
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
  # and one that resumes a run whose pairs since its last reset are fewer
  # than the parameters counts those it had cleared as explored, as that
  # run did (see probe_unexplored())
  if (!is.null(memory$cleared_Y) && k > 0L) cleared <- list(Y = memory$cleared_Y)
  # How the pairs move along once the memory is full (see pair_shift()).
  shift <- pair_shift(n, m)
  eps <- .Machine$double.eps
  skipped <- resets <- iteration <- 0L
  # fn before the last step and before the one before it; a resumed run
  # takes the first from the run it resumes.
  f_old <- f_before
  f_older <- NA_real_
  maxit <- ctrl$maxit
  gtol <- ctrl$gtol
  ftol <- ctrl$ftol
  dtol <- ctrl$dtol
  c1 <- ctrl$c1
  c2 <- ctrl$c2
  max_ls <- ctrl$max_ls
  # The decrease achieved so far, counted as achieved() says; f_first is
  # the value at the first iterate, NA before it (a resumed run takes the
  # one of the run it resumes).
  progress <- function() achieved(f, f_start, f_first, dtol)
  # Whether the model has a diagonal initial matrix (see looks_for_diagonal()),
  # and the one it has.
  diagonal_from <- ctrl$diagonal_from
  look_every <- diagonal_every(n, m)
  diagonal <- isTRUE(ctrl$diagonal)
  d0 <- NULL
  verbose <- ctrl$trace >= 1

  # Grown by doubling where a run needs more rows.
  size <- min(maxit, 63) + 1
  tr_iteration <- integer(size)
  tr_value <- tr_grad_norm <- tr_step <- numeric(size)
  tr_fn <- tr_gr <- integer(size)
  row <- 1L
  fn_calls <- gr_calls <- 1L
  # With gradients by forward differences (see forward_error()), every
  # test that could end the run is taken on central ones.
  forward <- isTRUE(calls$forward)
  gnorm <- max(abs(g))
  if (forward && !(is.finite(gnorm) && gnorm > gtol)) {
    forward <- calls$forward <- FALSE
    g <- gr(x)
    gr_calls <- gr_calls + 1L
    gnorm <- max(abs(g))
  }
  # Where a stopping test is to be taken again on central differences, but
  # they give no finite gradient, no test is taken at that iterate.
  held <- FALSE
  tr_value[1L] <- f
  tr_grad_norm[1L] <- gnorm
  tr_step[1L] <- NA_real_
  tr_fn[1L] <- fn_calls + calls$fn_calls
  tr_gr[1L] <- gr_calls
  if (verbose) trace_line(0L, f, gnorm, NA_real_, tr_fn[1L], gr_calls)

  code <- NA_integer_
  if (!is.finite(gnorm)) {
    code <- 3L
    message <- messages[["start"]]
  } else if (gnorm <= gtol) {
    code <- 0L
    message <- messages[[if (gnorm == 0) "zero" else "gtol"]]
  }

  # The memory's direction from the gradient g at x, over the initial
  # matrix d0; where it is no descent, the pairs are cleared.
  along_model <- function() {
    d <<- -model_product(g, S, Y, gamma, n, k, d0)
    dphi0 <<- sum(g * d)
    along_memory <<- is.finite(dphi0) && dphi0 < 0
    if (!along_memory) {
      cleared <<- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
      k <<- 0L
      resets <<- resets + 1L
    }
  }

  # A run that starts from a memory takes its first step along it, as the
  # run it came from would have.
  d <- NULL
  dphi0 <- NA_real_
  along_memory <- FALSE
  if (is.na(code) && k > 0L) {
    d0 <- if (looks_for_diagonal(0L, diagonal_from, diagonal, look_every)) {
      initial_diagonal(S, Y, k, gamma)
    }
    diagonal <- !is.null(d0)
    along_model()
  }
  out <- new.env(parent = emptyenv())
  # What the last measured Newton step predicted, and the inverse Hessian
  # it measured, from which the next one starts (see search_newton()).
  newton_decrease <- NA_real_
  newton_H <- memory$newton_H
  # Whether the slopes the searches judge their trials by are gr's own (see
  # rise_bound()).
  out$slope_exact <- !differences
  # A step a search on hidden coordinates (see search_hidden()) found, to
  # be taken by the next iteration; a run ended before it keeps it in its
  # memory, where the run that resumes it takes it first.
  pending <- !is.null(memory$pending)
  if (pending) {
    out$x <- memory$pending$x
    out$f <- memory$pending$f
    out$g <- memory$pending$g
    out$t <- memory$pending$t
  }
  # One search from x along steepest descent on the coordinates `hidden`
  # alone, where the others can hide them, and where it finds no more than
  # `level` and they are several, once more in their relative sizes,
  # -g_i max(|x_i|, t_i)^2 (t_i the typical size), each first moved by at
  # most a thousandth of its size: a stiff one among them can cut the first
  # search short while a soft one is far from its minimum; and where that
  # finds no more either, each of the five with the largest relative
  # gradient |g_i| max(|x_i|, t_i) alone: a coordinate at a kink of fn
  # (an absolute deviation) leads both directions, and any step along them
  # crosses the kink at once. TRUE where one found more than `level`, with
  # its point in `out`.
  search_hidden <- function(hidden, level) {
    g_hidden <- g
    g_hidden[!hidden] <- 0
    search_along(g_hidden, level) || search_relative(g_hidden, level) ||
      search_leading(g_hidden, level)
  }
  # Searches along each of the five components of g_part with the largest
  # relative gradient alone, as search_hidden() makes them.
  search_leading <- function(g_part, level) {
    for (g_one in leading_components(g_part, x, calls$typical)) {
      if (search_along(g_one, level)) return(TRUE)
    }
    FALSE
  }
  # A search along steepest descent on the components of g_part alone.
  search_along <- function(g_part, level) {
    sd <- steepest_descent(g_part, x)
    wolfe_search(fn, gr, x, f, sd$d, sd$dphi0, sd$t0, c1, c2, max_ls, out, differences)
    fn_calls <<- fn_calls + out$evals
    gr_calls <<- gr_calls + out$grads
    out$t > 0 && f - out$f > level
  }
  # The second of those searches alone, on the components of g_part.
  search_relative <- function(g_part, level) {
    if (sum(g_part != 0) < 2L) return(FALSE)
    dir <- relative_size_direction(g_part, x, calls$typical)
    if (is.null(dir)) return(FALSE)
    wolfe_search(fn, gr, x, f, dir$d, dir$slope, dir$t0, c1, c2, max_ls, out, differences)
    fn_calls <<- fn_calls + out$evals
    gr_calls <<- gr_calls + out$grads
    out$t > 0 && f - out$f > level
  }
  # fn probed along g's part in the directions that the first k_used pairs
  # leave out (see probe_unexplored(); with more parameters than pairs
  # only where `beyond`): TRUE where it found more than `level`, with its
  # point in `out`.
  probe_left_out <- function(k_used, level, beyond = FALSE) {
    probe <- probe_unexplored(fn, gr, x, f, g, Y, k_used, m, gamma, level, beyond = beyond,
                              differences = differences, cleared = cleared)
    if (is.null(probe)) return(FALSE)
    fn_calls <<- fn_calls + probe$evals
    gr_calls <<- gr_calls + probe$grads
    if (probe$found) {
      settle(out, probe$t, probe$x, probe$f, probe$g, TRUE, probe$evals, probe$grads)
    }
    probe$found
  }
  # With few parameters, Newton's method on what fn itself measures (see
  # newton_floor()), from the inverse Hessian the last such step measured,
  # else from the model, or from the pairs last cleared where a reset left
  # none: "floor" where a measurement at x predicts no more than
  # `accepted`, "floor there" where one at the point the steps reached
  # does, TRUE where they moved x but no floor showed, FALSE where they did
  # not move it; the point they reached in `out`.
  search_newton <- function(level, accepted, k_used = k_model) {
    H <- newton_start(newton_H, S, Y, gamma, n, k_used, d0, cleared)
    newton <- newton_floor(fn, gr, x, f, H, level, accepted)
    newton_H <<- newton$H
    fn_calls <<- fn_calls + newton$evals
    gr_calls <<- gr_calls + newton$grads
    newton_decrease <<- newton$decrease
    if (newton$moved) settle(out, 1, newton$x, newton$f, newton$g, TRUE, 0L, 1L)
    if (!newton$floor) newton$moved else if (newton$moved) "floor there" else "floor"
  }
  # Where fn changes over far less than the differences' steps at x (see
  # narrow_feature()), no stopping test may hold: the quotients say nothing
  # of the slope there. The steps are then shortened, and the gradient they
  # give at x is returned (see shorter_steps()); NULL where no such change
  # shows.
  narrow_at <- function(level, within = NULL) {
    shorter <- if (differences) shorter_steps(calls, gr, x, f, progress(), level, within)
    gr_calls <<- gr_calls + sum(shorter$grads)
    shorter
  }
  # Each iteration takes its new state in assignments with no call between
  # them, so that a run ended from outside (see watch.R) ends on a
  # consistent iterate.
  ended <- watched_loop(while (is.na(code)) {
    if (iteration >= maxit) {
      code <- 1L
      message <- messages[["maxit"]]
      break
    }
    # A search that does not meet the strong Wolfe conditions along the
    # quasi-Newton direction is repeated once along steepest descent with the
    # memory cleared, and then, where the newest pair's secants predict more
    # than rounding, along their step (see secant_direction()). The best
    # point with sufficient decrease that the failed searches found is
    # remembered, so that a run ending here keeps it (or, below, goes on
    # from it).
    decrease <- if (along_memory) -dphi0 / 2 else NA_real_
    newton_dtol <- FALSE
    k_model <- k
    kept_f <- Inf
    wolfe <- FALSE
    secant <- NULL
    if (pending) {
      # The step a search along coordinates the model could not see found
      # at the end of the last iteration.
      pending <- FALSE
      wolfe <- TRUE
      x_new <- out$x
      f_new <- out$f
      g_new <- out$g
      t_new <- out$t
      out$x <- out$g <- NULL
      decrease <- NA_real_
      k_model <- k
      kept_f <- Inf
    } else for (attempt in 1:3) {
      first <- first_g <- NULL
      if (!is.null(secant)) {
        d <- secant$d
        dphi0 <- secant$slope
        t0 <- 1
        seen <- list(out$first_f, out$first_linear, out$rise_linear, out$rises)
      } else if (along_memory) {
        t0 <- 1
        # The common path, taken here without the search: the unit step
        # meets the conditions at once. Where it does not, the search goes
        # on from what was evaluated at it.
        x_new <- x + d
        if (is.finite(sum(x_new)) || all(is.finite(x_new))) {
          first <- fn(x_new)
          if (!(is.double(first) && length(first) == 1L && is.null(attributes(first)))) {
            first <- fn_value(first)
          }
          if (is.finite(first) && first <= f + c1 * dphi0) {
            first_g <- gr(x_new)
            if (!(is.double(first_g) && length(first_g) == n && is.null(attributes(first_g)))) {
              first_g <- gr_value(first_g, n)
            }
            dphi <- sum(first_g * d)
            if (is.finite(dphi) && abs(dphi) <= -c2 * dphi0) {
              fn_calls <- fn_calls + 1L
              gr_calls <- gr_calls + 1L
              wolfe <- TRUE
              f_new <- first
              g_new <- first_g
              t_new <- 1
              break
            }
          }
        }
      } else {
        sd <- steepest_descent(g, x)
        d <- sd$d
        dphi0 <- sd$dphi0
        t0 <- sd$t0
        sd <- NULL
      }
      wolfe_search(fn, gr, x, f, d, dphi0, t0, c1, c2, max_ls, out, differences, first, first_g)
      fn_calls <- fn_calls + out$evals
      gr_calls <- gr_calls + out$grads
      wolfe <- out$wolfe
      if (wolfe) {
        x_new <- out$x
        f_new <- out$f
        g_new <- out$g
        t_new <- out$t
      } else if (out$t > 0 && out$f < kept_f) {
        kept_f <- out$f
        kept_x <- out$x
        kept_g <- out$g
        kept_t <- out$t
        kept_linear <- -out$t * dphi0
      }
      # Held here from now on and not in `out` as well, which would keep
      # two length-n vectors alive for the rest of the run.
      out$x <- out$g <- NULL
      if (wolfe) break
      if (!is.null(secant)) {
        # What the steepest descent search saw is what flat_search() judges
        # (see lbfgs_iterate_box()).
        out$first_f <- seen[[1]]
        out$first_linear <- seen[[2]]
        out$rise_linear <- seen[[3]]
        out$rises <- seen[[4]]
        break
      }
      if (!along_memory) {
        if (!forward && k_model > 0L &&
            isTRUE(secant_decrease(g, S[, k_model], Y[, k_model]) > rounding_level(f, g, x))) {
          secants <- newest_secants(g, S, Y, k_model)
          secant <- secant_direction(g, secants$s, secants$y)
        }
        if (is.null(secant)) break
        next
      }
      # By differences, a memory that leads nowhere can be one built from
      # quotients whose error is mostly truncation: steps set by the
      # parameters' sizes can be far longer than the distance over which
      # fn's curvature changes (a Poisson fit on raw covariates, whose
      # intercept in the hundreds of thousands is stepped by several units
      # of every linear predictor), and in a flat valley that error turns
      # the gradient about, so that the run resets and crawls. Where the
      # halvings show such an error, beyond what fn's rounding measured at
      # x explains (a quadratic far from the origin rounds far worse than
      # its value says, and its quotients' error then looks like anything),
      # and the gradient extrapolated from them hides more than the
      # stopping tests accept, the steps are a quarter as long from here on
      # (down to a 64th), and the search along steepest descent takes the
      # gradient they give; else nothing of the test stays behind but its
      # calls.
      if (differences && !forward && k_model > 0L && isTRUE(calls$step_factor > 1 / 64) &&
          (isTRUE(calls$sized) || !any(x != 0 & abs(x) < calls$typical / 64))) {
        taken_before <- quotient_state(calls)
        measured <- measured_rounding(fn, x, f, g)
        fn_calls <- fn_calls + measured$evals
        quotient_level <- max(rounding_level(f, g, x), measured$level)
        noise <- difference_level(gr, x, g, S, Y, gamma, k_model, d0, calls, quotient_level)
        gr_calls <- gr_calls + noise$grads
        if (isTRUE(noise$truncation) && !noise$rounding &&
            !isTRUE(noise$hidden <= max(quotient_level, dtol_bound(f, dtol, progress()))) &&
            all(is.finite(noise$quarter))) {
          calls$step_factor <- calls$step_factor / 4
          g <- noise$quarter
        } else {
          quotient_state(calls, taken_before)
        }
        noise <- NULL
      }
      cleared <- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
      k <- 0L
      resets <- resets + 1L
      along_memory <- FALSE
    }
    if (!wolfe && forward) {
      # Forward differences may be too coarse for the search: central ones
      # from here on, and the iteration again from the same point.
      forward <- calls$forward <- FALSE
      g_central <- finite_gradient(gr, x)
      gr_calls <- gr_calls + 1L
      if (!is.null(g_central)) g <- g_central
      along_memory <- FALSE
      next
    }
    if (!wolfe) {
      # Success at working precision where there was nothing left to find:
      # the steepest descent search saw only rounding (and the searches found
      # no more decrease than that), or the model predicted less than
      # rounding, or than the differences' own rounding error, can account
      # for.
      # A failed search that found more than rounding below f shows that
      # there was more to find, whatever the model predicted: far out on a
      # function with no minimum, where |f| and its rounding are huge, a
      # model from steps along which fn is all but linear predicts little.
      # Not where, with a gradient, it found no more than ten times that,
      # and a hundred times or more what the slope promised at that point:
      # about its minimum a smooth fn falls by no more than its slope
      # promises, and such a find is fn's rounding beyond the level's
      # estimate (a sum of large terms that cancel).
      found_below <- function(level) {
        gain <- f - kept_f
        is.finite(kept_f) && gain > level &&
          (differences || gain > 10 * level || !isTRUE(gain >= 100 * kept_linear))
      }
      level <- rounding_level(f, g, x)
      beyond <- found_below(level)
      flat <- flat_search(out, f, level) && !beyond
      Y_tested <- if (differences) Y_secant else Y
      certified <- !beyond && !is.na(decrease) && decrease <= level && k_model > 0L &&
        memory_secant_decrease(g, S, Y_tested, k_model) <= 100 * level
      at_floor <- flat || certified
      # The rounding level estimates fn's rounding from its value; a sum of
      # large terms that cancel rounds far worse, and every search can fail
      # at its minimum on that alone, or find a point below f by it. Where
      # no floor holds on the estimate, fn's rounding is measured at x (see
      # measured_rounding()), and the floor judged again on it.
      if (!at_floor && !is.na(decrease) && k_model > 0L) {
        measured <- measured_rounding(fn, x, f, g)
        fn_calls <- fn_calls + measured$evals
        if (measured$level > level) {
          level <- measured$level
          beyond <- found_below(level)
          flat <- flat_search(out, f, level) && !beyond
          certified <- !beyond && decrease <= level &&
            memory_secant_decrease(g, S, Y_tested, k_model) <= 100 * level
          at_floor <- flat || certified
        }
      }
      # Steps far longer than a parameter's size (a parscale far above it,
      # or, without one, a parameter that fell far below its size at the
      # start, as towards a minimum close to 0 where fn stops being
      # defined) give a gradient whose error is mostly truncation, which
      # may have misled the searches, even to the wrong sign: no floor
      # then, whatever they saw, unless the extrapolated gradient leaves no
      # more to find than rounding, or than the stopping tests accept, by
      # the model's measure or by the secants' (the model's can be far off
      # where the problem is badly scaled). A parameter far below its
      # typical size is then stepped by its own size as well from here on
      # (as under a parscale it always is), or, where it already is, the
      # steps are a quarter as long from here on (down to a 64th), and the
      # iteration is taken again from x with the gradient they give.
      # With no more parameters than pairs the test is cheap and also asked
      # of a floor at steps set by the parameters' own sizes, which can be
      # far longer than the distance over which fn's curvature changes (an
      # intercept of raw covariates in the tens of thousands, whose step
      # moves each linear predictor by hundreds); where it shows
      # truncation, only the steps' length changes.
      any_far_below <- differences && any(x != 0 & abs(x) < calls$typical / 64)
      vetted <- differences && isTRUE(calls$scale_par) || any_far_below
      small_n <- differences && at_floor && !vetted && n <= m
      if (differences && k_model > 0L &&
          (!at_floor && !is.na(decrease) || vetted && at_floor || small_n)) {
        noise <- difference_level(gr, x, g, S, Y, gamma, k_model, d0, calls, level)
        gr_calls <- gr_calls + noise$grads
        accepted <- max(level, dtol_bound(f, dtol, progress()))
        misled <- isTRUE(noise$truncation) && !isTRUE(noise$hidden <= accepted) &&
          !isTRUE(memory_secant_decrease(noise$extrapolated, S, Y_tested, k_model) <= accepted)
        # A failed search that found more than rounding below f shows that
        # steps set by the start's sizes, far longer than a parameter that
        # fell far below its own, misled it, however their error looks: the
        # quotients of a square root's parameter over steps longer than
        # itself can come out exactly 0 beside its minimum.
        misled <- misled || beyond && any_far_below && !isTRUE(calls$sized)
        if (misled && !isTRUE(calls$sized) && !small_n ||
            misled && isTRUE(calls$step_factor > 1 / 64)) {
          if (isTRUE(calls$sized) || small_n) {
            calls$step_factor <- calls$step_factor / 4
            g <- noise$quarter
          } else {
            calls$sized <- TRUE
            g_sized <- finite_gradient(gr, x)
            gr_calls <- gr_calls + 1L
            if (!is.null(g_sized)) g <- g_sized
          }
          Y_tested <- NULL
          along_memory <- FALSE
          next
        }
        explained <- noise$rounding || isTRUE(noise$truncation)
        at_floor <- !misled &&
          (at_floor || !is.na(decrease) && decrease <= noise$level && explained)
      }
      found <- FALSE
      if (differences && k_model == 0L && !at_floor) {
        # With no pairs, no model measures the differences' error, which
        # steps set by a parameter's size, far longer than the distance
        # over which fn's curvature changes (an intercept of raw covariates
        # in the tens of thousands), can make far larger than the gradient,
        # even at the minimum, where every search then fails. It is judged
        # component by component (see difference_noise()): where every
        # component is within its own error, the error falls as the square
        # of the steps, and the gradient extrapolated from the halvings is
        # within what is left of it (how far the second change is from a
        # quarter of the first, and the rounding), the error is all there
        # is, and that is a floor.
        noise <- difference_noise(gr, x, g, rep_len(TRUE, n), f, rep_len(-Inf, n),
                                  rep_len(Inf, n), calls$typical)
        gr_calls <- gr_calls + 2L
        e <- noise$half - g
        e_next <- noise$quarter - noise$half
        left <- 2 * abs(e_next - e / 4) + 4 * noise$rounding
        at_floor <- isTRUE(sum(e_next^2) < sum(e^2) / 4) && !noise$truncation &&
          all(noise$noisy) && isTRUE(all(abs(noise$extrapolated) <= left))
      }
      # Nor where fn changes over far less than the steps (see
      # narrow_feature()), floor or not: the searches followed quotients
      # that say nothing of the slope at x. The run goes on from x with
      # steps a quarter as long (down to a 64th); at the shortest, it ends
      # with code 2.
      shorter <- narrow_at(level)
      if (!is.null(shorter$g)) {
        g <- shorter$g
        Y_tested <- NULL
        along_memory <- FALSE
        next
      }
      narrow <- !is.null(shorter)
      at_floor <- at_floor && !narrow
      shown <- shown_secants(S, Y_tested, k_model, cleared, differences)
      if (at_floor && !certified && !is.null(shown)) {
        # A flat steepest descent search saw the coordinates that lead the
        # gradient, stiff ones where the problem has them; a soft one far
        # from its minimum can hide behind them, and where no step has moved
        # it, the secant step leaves it out too. One more search, along
        # steepest descent on the coordinates on which the newest secants
        # leave more than rounding to find (or that no pair has moved; the
        # pairs last cleared where there are none, see shown_secants()),
        # where those are not all of them. What it finds beyond rounding is
        # the next iterate.
        shares <- secant_shares(g, shown$S, shown$Y, shown$k)
        hidden <- shares > level
        # Where every coordinate is hidden, and those with a secant show
        # more than rounding left, the search that saw nothing was led by
        # the stiffest of them: one more in their relative sizes, and where
        # that finds nothing either, along each of the five that lead the
        # relative gradient alone (one at its kink leads both).
        found <- if (!all(hidden)) any(hidden) && search_hidden(hidden, level) else
          any(is.finite(shares)) && (search_relative(g, level) || search_leading(g, level))
      }
      # Nor do those searches see a direction that the pairs' gradient
      # changes all but leave out, whose curvature they know through
      # rounding alone (see unexplored_gradient()): stiff ones lead g, and
      # the soft one of a turned, badly conditioned problem can be far from
      # its minimum. fn decides along g's part there, as before a stop on
      # the model's prediction. Nor does steepest descent move a parameter
      # far larger than the others on the working scale (an intercept of
      # raw covariates under a parscale far below its size), whose relative
      # gradient |g_i x_i| can still be far above the rounding level: one
      # more search in the parameters' relative sizes (as within bounds, see
      # lbfgs_iterate_box()), and where that finds nothing and no pair was
      # ever stored (where one was, the searches on what the secants show
      # have looked), along each of the five that lead the relative
      # gradient alone: one at its kink leads both of the others (weighted
      # absolute deviations whose smaller weight, far from its kink, had no
      # pair to show it). What they find beyond rounding is the next
      # iterate. Where a reset has left no pairs, the probe takes those it
      # cleared: a flat search along steepest descent is led by the stiff
      # directions of a badly conditioned problem and sees nothing of a soft
      # one far from its minimum.
      found <- found || at_floor &&
        (n <= m && (k_model > 0L || !is.null(cleared)) && probe_left_out(k_model, level) ||
         isTRUE(1e-3 * sum(abs(g * x)) > 100 * level) &&
           (search_relative(g, level) ||
              k_model == 0L && is.null(cleared) && search_leading(g, level)))
      # With few parameters (10 by differences, 5 with a gradient), where
      # the searches above found no point, floor or not: the Newton step
      # measured with fn alone (see measured_newton()), which neither the
      # differences' error in the gradient nor the model's curvatures
      # enter, shows that no more is left than the tests accept, or the
      # next iterate. Along the soft direction of a fit on raw covariates
      # that error can hide a decrease far beyond them, and the floors
      # above, judged on the gradient, stood 20% from the estimates (at 1.6
      # times the tolerance in f); with a gradient, a model off by orders
      # of magnitude along it saw a floor at twice the tolerance. Where it
      # shows neither, the floor, or the failure, stands.
      if (!found && !narrow && n <= (if (differences) 10L else 5L) &&
          (k_model > 0L || isTRUE(ncol(cleared$S) > 0L))) {
        newton <- search_newton(level, max(level, dtol_bound(f, dtol, progress())))
        if (is.character(newton)) {
          newton_dtol <- !at_floor && isTRUE(newton_decrease > level)
          at_floor <- TRUE
          if (newton == "floor there") {
            # ended at the point the steps reached
            kept_f <- out$f
            kept_x <- out$x
            kept_g <- out$g
            kept_t <- out$t
          }
        } else {
          found <- newton
        }
      }
      if (found) {
        wolfe <- TRUE
        x_new <- out$x
        f_new <- out$f
        g_new <- out$g
        t_new <- out$t
      }
      out$x <- out$g <- NULL
      Y_tested <- shown <- NULL
    }
    # A failed search can have found a point far below the one that a later
    # search met the conditions at: a quasi-Newton step far too long, whose
    # search ran out of trials beside a region where fn is not finite, while
    # steepest descent then met them at once with a tiny step. The lower
    # point is the next iterate; dropping it would lose the iteration's
    # progress, and the next one, along the same too long step, again.
    # Where no search met them, but the one that found the lowest point ran
    # out of trials beside such a region, as where a minimum lies close to
    # where fn stops being defined (a logarithm of a parameter near 0), or
    # along a valley far narrower than its steps (a Poisson fit on raw
    # covariates, whose first search fell from 3e5 to 125 without meeting
    # the curvature condition), the search failed for want of trials, not
    # of descent: where that point brought a tenth or more of the run's
    # progress, the run goes on from it. A search that adds less is the
    # slow crawl that ends the run.
    short_of_trials <- !wolfe && !at_floor && is.finite(kept_f) &&
      f - kept_f >= 0.1 * (f_start - kept_f)
    if (short_of_trials || wolfe && kept_f < f_new) {
      wolfe <- TRUE
      x_new <- kept_x
      f_new <- kept_f
      g_new <- kept_g
      t_new <- kept_t
    }
    # With a gradient, near a minimum of value 0, where the value left is
    # small beside the decrease achieved and nothing shows more than dtol
    # of that decrease left (see small_value_stop()).
    small_value <- !wolfe && !at_floor && !narrow && !differences &&
      small_value_stop(f, if (is.finite(kept_f)) f - kept_f else 0, g, x, decrease, S, Y,
                       k_model, dtol, progress())
    if (small_value) at_floor <- TRUE
    if (!wolfe) {
      code <- if (at_floor) 0L else 2L
      by_dtol <- small_value || newton_dtol
      if (is.finite(kept_f)) {
        message <- messages[[if (narrow) "narrow" else if (by_dtol) "dtol_progress" else
          if (at_floor) "rounding" else "wolfe"]]
        iteration <- iteration + 1L
        x <- kept_x
        f <- kept_f
        g <- kept_g
        step <- kept_t
      } else {
        message <- messages[[if (narrow) "narrow" else if (by_dtol) "dtol_progress" else
          if (at_floor) "rounding" else "no_decrease"]]
        break
      }
    } else {
      iteration <- iteration + 1L
      s <- x_new - x
      y <- g_new - g
      # The rounding in y, of the larger |f| of its ends over the steps of
      # the gradient at x, forward or central.
      y_rounding <- if (differences) {
        list(f = max(abs(f), abs(f_new)),
             steps = if (forward) sqrt(eps) * pmax(abs(x), calls$typical) else calls$steps)
      }
      if (forward && forward_error(f_new, x_new, calls$typical, s, y) > 0.01 * sqrt(sum(g_new^2))) {
        forward <- calls$forward <- FALSE
        g_central <- finite_gradient(gr, x_new)
        gr_calls <- gr_calls + 1L
        if (!is.null(g_central)) {
          g_new <- g_central
          y <- g_new - g
        }
      }
      gamma_new <- pair_gamma(s, y, eps)
      if (!is.na(gamma_new)) {
        if (k == m) {
          # The oldest pair leaves: the others move one column to the left.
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
        if (differences) {
          Y_secant[, k] <- rounding_changes(y, y_rounding$f, y_rounding$steps)
        }
        gamma <- gamma_new
      } else {
        skipped <- skipped + 1L
      }
      # Stored in the pairs; not to be held beside them until the next step.
      s <- y <- NULL
      f_older <- f_old
      f_old <- f
      x <- x_new
      f <- f_new
      g <- g_new
      step <- t_new
    }

    gnorm <- max(abs(g))
    row <- row + 1L
    if (row > length(tr_value)) {
      grown <- 2L * length(tr_value)
      length(tr_iteration) <- length(tr_value) <- length(tr_grad_norm) <- grown
      length(tr_step) <- length(tr_fn) <- length(tr_gr) <- grown
    }
    tr_iteration[row] <- iteration
    tr_value[row] <- f
    tr_grad_norm[row] <- gnorm
    tr_step[row] <- step
    tr_fn[row] <- fn_calls + calls$fn_calls
    tr_gr[row] <- gr_calls
    if (is.na(f_first)) f_first <- f
    if (verbose) trace_line(iteration, f, gnorm, step, tr_fn[row], gr_calls)
    if (!is.null(notify) && notify(iteration, x, f, g, step, tr_fn[row], gr_calls) &&
        is.na(code)) {
      code <- 6L
      message <- messages[["callback"]]
    }
    if (!is.na(code)) break

    held <- FALSE
    if (forward && (gnorm <= gtol || f_old - f <= ftol * max(abs(f_old), abs(f), 1))) {
      forward <- calls$forward <- FALSE
      g_central <- finite_gradient(gr, x)
      gr_calls <- gr_calls + 1L
      held <- is.null(g_central)
      if (!held) {
        g <- g_central
        gnorm <- max(abs(g))
      }
    }
    stop_why <- NULL
    if (!held && gnorm <= gtol) {
      stop_why <- messages[[if (gnorm == 0) "zero" else "gtol"]]
    } else if (!held && f_old - f <= ftol * max(abs(f_old), abs(f), 1) &&
               (ftol > 0 || k == 0L ||
                !isTRUE(memory_secant_decrease(g, S, if (differences) Y_secant else Y, k) >
                        100 * rounding_level(f, g, x)))) {
      # With ftol 0 this is a step that left fn unchanged: rounding, unless
      # the newest secants still leave more than rounding to find (a stiff
      # coordinate that leads the direction can leave fn unchanged while a
      # soft one is far from its minimum). Nor where fn finds more along
      # what the pairs leave out (secants on coupled coordinates say little
      # of it), which the next iteration takes.
      if (ftol == 0 && k > 0L && n <= m && probe_left_out(k, rounding_level(f, g, x))) {
        pending <- TRUE
        along_memory <- FALSE
        next
      }
      stop_why <- messages[[if (ftol > 0) "ftol" else "rounding"]]
    }
    if (!is.null(stop_why) && differences && !isTRUE(calls$sized)) {
      # Nor where a parameter far below its typical size, still stepped by
      # the start's sizes, has a slope over its own size that is off the
      # longer step's (see own_size_slopes()): quotients over steps longer
      # than half the parameter can come out 0 where fn's slope is far from
      # it (a rate whose log-likelihood is not symmetric about its minimum,
      # which the run then converged onto beside it), where that slope
      # changes the verdict: gtol no longer holds, or, for a step that left
      # fn unchanged, the newest secants leave more than rounding to find
      # with it. Such parameters are stepped by their own size from here
      # on, and the run goes on.
      far_below <- x != 0 & abs(x) < calls$typical / 64
      if (any(far_below) && (gnorm <= gtol || ftol == 0)) {
        g_own <- own_size_slopes(calls$f_counted, x, g, far_below, rep(-Inf, n), rep(Inf, n),
                                 calls$typical, calls$step_factor)
        changed <- !identical(g_own, g) &&
          (if (gnorm <= gtol) max(abs(g_own)) > gtol else
            k == 0L || isTRUE(memory_secant_decrease(g_own, S, Y_secant, k) >
                                100 * rounding_level(f, g_own, x)))
        if (changed) {
          calls$sized <- TRUE
          g <- g_own
          along_memory <- FALSE
          next
        }
      }
    }
    if (!is.null(stop_why)) {
      # Nor where fn changes over far less than the steps (see
      # narrow_at()); shortened, they can give a gradient gtol still
      # accepts, and are shortened again.
      shorter <- narrow_at(rounding_level(f, g, x), function(g) max(abs(g)) <= gtol)
      if (!is.null(shorter$g)) {
        g <- shorter$g
        along_memory <- FALSE
        next
      }
      code <- if (is.null(shorter)) 0L else 2L
      message <- if (is.null(shorter)) stop_why else messages[["narrow"]]
      break
    }
    # The model's prediction is trusted only where it was borne out by the
    # step just taken along it.
    trusted <- !held && dtol > 0 && along_memory && model_held(f_old - f, step, decrease)
    along_memory <- FALSE
    if (k > 0L) {
      # The old direction is let go before the product takes its working
      # storage, the largest the run needs at once.
      d <- NULL
      # looks_for_diagonal() and model_product() written out, on the path
      # that nearly every iteration takes
      d0 <- if (diagonal || iteration >= diagonal_from &&
                (iteration - diagonal_from) %% look_every == 0L) {
        initial_diagonal(S, Y, k, gamma)
      }
      diagonal <- !is.null(d0)
      d <- if (diagonal) -diagonal_product(g, S, Y, k, d0) else
        -.Call(lbfgsCR_2, g, S, Y, gamma, n, k)
      dphi0 <- sum(g * d)
      along_memory <- is.finite(dphi0) && dphi0 < 0
      if (!along_memory) {
        cleared <- cleared_pairs(cleared, S, Y, k, gamma, Y_secant, m)
        k <- 0L
        resets <- resets + 1L
      } else if (trusted && could_stop(-dphi0 / 2, f, g, x, dtol, progress())) {
        second <- secant_decrease(g, S[, k], if (differences) Y_secant[, k] else Y[, k])
        why <- decrement_stop(dphi0, f, g, x, dtol, f_old - f, second, progress(),
                              f_older - f_old)
        # With differences, the gradient change of a soft coordinate can be
        # below their rounding, and the newest pair then shows no curvature
        # for it. Where only that holds the model's verdict back, a search
        # along steepest descent on the coordinates whose secants do not
        # vouch for it decides: what it finds beyond rounding is the next
        # iterate, and where it finds nothing, the verdict stands.
        verdict <- why
        if (is.null(why) && differences && !is.finite(second)) {
          verdict <- decrement_stop(dphi0, f, g, x, dtol, f_old - f, 0, progress(),
                                    f_older - f_old)
        }
        g_central <- NULL
        switched <- !is.null(verdict) && forward
        if (!is.null(verdict) && is.null(why) && !forward) {
          # Older pairs can show a curvature the newest does not; a
          # coordinate on which they leave more to find than the test
          # accepts holds the verdict back.
          level <- rounding_level(f, g, x)
          shares <- secant_shares(g, S, Y_secant, k)
          hidden <- is.infinite(shares)
          if (all(hidden) ||
              any(shares[!hidden] > 100 * max(level, dtol_bound(f, dtol, progress())))) {
            verdict <- NULL
          } else if (any(hidden) && search_hidden(hidden, level)) {
            pending <- TRUE
            verdict <- NULL
          } else {
            out$x <- out$g <- NULL
          }
          why <- verdict
        }
        if (switched) {
          forward <- calls$forward <- FALSE
          g_central <- finite_gradient(gr, x)
          gr_calls <- gr_calls + 1L
        }
        if (!is.null(g_central)) {
          # Held on forward differences: the run goes on with central ones,
          # along the direction they give.
          g <- g_central
          along_model()
        } else if (!is.null(why) && !switched) {
          # Steps set by the start's sizes can be far longer than a
          # parameter that fell far below its size, whose slope over them is
          # then mostly truncation, even of the wrong sign. The verdict
          # stands where slopes over those parameters' own sizes leave it
          # as it is; where they do not, such parameters are stepped by
          # their own size from here on, and the run goes on along the
          # direction the new gradient gives.
          far_below <- x != 0 & abs(x) < calls$typical / 64
          small <- differences && !isTRUE(calls$sized) && any(far_below)
          if (small) {
            g_own <- own_size_slopes(calls$f_counted, x, g, far_below, rep(-Inf, n),
                                     rep(Inf, n), calls$typical, calls$step_factor)
            d_own <- -model_product(g_own, S, Y, gamma, n, k, d0)
            dphi_own <- sum(g_own * d_own)
            second_own <- secant_decrease(g_own, S[, k], Y_secant[, k])
            # Slopes that leave no descent (all 0, as at an exact minimum
            # of value 0) confirm the stop.
            small <- is.finite(dphi_own) && dphi_own < 0 &&
              is.null(decrement_stop(dphi_own, f, g_own, x, dtol, f_old - f,
                                     if (is.finite(second_own)) second_own else 0,
                                     progress(), f_older - f_old))
          }
          # Pairs whose gradient changes all but leave out a direction (see
          # unexplored_gradient()) have seen its curvature through rounding
          # alone: the soft axis of a turned, badly conditioned problem,
          # which no step crossed far enough to show, and along which the
          # model can underestimate what is left by the condition number.
          # fn decides along g's part in those directions (see
          # probe_unexplored()); what it finds beyond rounding and the
          # test's bound is the next iterate, whose pair shows the memory
          # that direction. With more parameters than pairs, all that the
          # pairs leave out, and only where the run crawls: a model that
          # predicts more than a hundredth of the reduction the last step
          # brought has not been borne out by a fast ending, which is
          # what most runs stop on.
          # A well of fn (or a bump) narrower than the steps hides from
          # their quotients, and the model from it: x can sit on the side
          # of a well whose slope the quotients show as 0 (a mixture's
          # component shrunk onto one observation). The run goes on with
          # steps a quarter as long (down to a 64th), along steepest
          # descent on the gradient they give; at the shortest, it ends
          # with code 2.
          shorter <- if (!small) narrow_at(rounding_level(f, g, x))
          narrow <- !is.null(shorter)
          # With no more parameters than pairs, the truncation test of a
          # failed search (see difference_level()) is cheap here too: steps
          # set by the parameters' sizes can be far longer than the distance
          # over which fn's curvature changes (a Poisson fit on raw
          # covariates whose quotients are a third off the slope), and where
          # their error is truncation that the gradient extrapolated from
          # the halvings shows to hide more than the test accepts, by the
          # model's measure and the secants' both, the run goes on from x
          # with steps a quarter as long (down to a 64th), along the memory's
          # direction from the gradient they give.
          truncated <- NULL
          if (!small && !narrow && differences && n <= m && k >= 1L &&
              isTRUE(calls$step_factor > 1 / 64)) {
            level <- rounding_level(f, g, x)
            noise <- difference_level(gr, x, g, S, Y, gamma, k, d0, calls, level)
            gr_calls <- gr_calls + noise$grads
            accepted <- max(level, dtol_bound(f, dtol, progress()))
            if (isTRUE(noise$truncation) && !isTRUE(noise$hidden <= accepted) &&
                !isTRUE(memory_secant_decrease(noise$extrapolated, S, Y_secant, k) <= accepted) &&
                all(is.finite(noise$quarter))) {
              truncated <- noise$quarter
            }
          }
          found <- FALSE
          crawl <- -dphi0 / 2 > 0.01 * (f_old - f)
          if (!small && !narrow && is.null(truncated) && k >= 1L && (n <= m || crawl)) {
            level <- max(rounding_level(f, g, x), dtol_bound(f, dtol, progress()))
            found <- probe_left_out(k, level, crawl)
          }
          if (small) {
            calls$sized <- TRUE
            g <- g_own
            d <- d_own
            dphi0 <- dphi_own
            along_memory <- TRUE
          } else if (!is.null(truncated)) {
            calls$step_factor <- calls$step_factor / 4
            g <- truncated
            along_model()
          } else if (!is.null(shorter$g)) {
            g <- shorter$g
            along_memory <- FALSE
          } else if (narrow) {
            code <- 2L
            message <- messages[["narrow"]]
          } else if (found) {
            pending <- TRUE
          } else {
            # By differences with five parameters or fewer (a measurement
            # costs up to 20 calls of fn a round), the model's prediction
            # rests on the gradient's differences, whose error along the
            # soft direction of a fit on raw covariates can hide a decrease
            # far beyond the test's bound (estimates a standard error from
            # the minimum): the Newton step measured with fn alone (see
            # search_newton()) decides. Where it moved x, the point it
            # reached is the next iterate; where it showed a floor at x, or
            # nothing, the verdict stands. Not near a minimum of value 0,
            # where the verdict is relative to the decrease achieved: a
            # logistic fit all but separated falls on towards 0 far beyond
            # any bound relative to its value.
            newton <- FALSE
            if (differences && n <= 5L && !isTRUE(abs(f) <= dtol^(2 / 3) * progress())) {
              level <- rounding_level(f, g, x)
              newton <- search_newton(level, max(level, dtol_bound(f, dtol, progress())), k)
            }
            if (isTRUE(newton) || identical(newton, "floor there")) {
              pending <- TRUE
            } else {
              code <- 0L
              message <- why
            }
          }
        }
      }
    }
  }, watch)
  # The result's gradient is a central one, where the run may still make
  # calls; a continuation goes on with the differences the run ended with.
  forward_at_end <- forward
  # With differences, the gradient the run goes on with at x, which a run
  # that resumes it starts from: a new one there need not give it back,
  # where central differences were not finite at x and the run went on
  # with the forward ones it had.
  g_on <- if (differences && code %in% c(1L, 6L)) g
  if (forward && code %in% c(1L, 6L)) {
    calls$forward <- FALSE
    g_central <- finite_gradient(gr, x)
    gr_calls <- gr_calls + 1L
    if (!is.null(g_central)) g <- g_central
  }
  calls$forward <- FALSE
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
       skipped = skipped, resets = resets, trace = trace, forward = forward_at_end,
       g_on = g_on,
       diagonal = diagonal,
       memory = if (k == 0L && !is.null(cleared)) cleared else end_memory(S, Y, k, gamma, Y_secant),
       reset = k == 0L && !is.null(cleared),
       cleared_Y = kept_cleared(cleared, k, n, m),
       pending = if (pending) list(x = out$x, f = out$f, g = out$g, t = out$t),
       newton_H = newton_H)
}

# The gradient gr gives at x where it is finite; NULL elsewhere.
finite_gradient <- function(gr, x) {
  g <- gr(x)
  if (all(is.finite(g))) g
}
