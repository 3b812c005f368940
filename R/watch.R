# What ends a run from outside the iteration: the evaluation and time
# limits, the user's callback and, in an interactive session, the first
# interrupt of a top-level call.
#
# The limits are checked before each call of fn, so that fn is called at
# most `maxfeval` times and no call starts after `maxtime`. Neither is
# checked while the start's value and gradient are computed: the run has
# nothing to return before them. A limit that is reached unwinds the line
# search in progress with a condition of class "kovrin_limit", which the
# iteration catches; it then returns its last iterate, whose value and
# gradient are known. Calls are counted here as they happen, so that a run
# ended in the middle of a search reports every evaluation it spent.

# The watch of one run, or NULL where there is nothing to watch. `fn_calls`
# and `gr_calls` count the calls of fn and of the gradient.
run_watch <- function(maxfeval, maxtime, catch_interrupt) {
  if (!is.finite(maxfeval) && !is.finite(maxtime) && !catch_interrupt) return(NULL)
  watch <- new.env(parent = emptyenv())
  watch$armed <- FALSE
  watch$maxfeval <- maxfeval
  watch$timed <- is.finite(maxtime)
  watch$deadline <- unclass(Sys.time()) + maxtime
  watch$catch_interrupt <- catch_interrupt
  watch$fn_calls <- watch$gr_calls <- 0
  watch
}

# fn with the limits in front of it. The user's function keeps the name fn
# in the call, so that an error it raises still names it.
watched_fn <- function(fn, watch) {
  force(fn)
  function(par) {
    if (watch$armed) {
      if (watch$fn_calls >= watch$maxfeval) limit_reached("maxfeval", 4L)
      if (watch$timed && unclass(Sys.time()) > watch$deadline) limit_reached("maxtime", 5L)
    }
    watch$fn_calls <- watch$fn_calls + 1
    fn(par)
  }
}

# The gradient as the iteration calls it, counted.
watched_gr <- function(gr, watch, differences) {
  force(gr)
  if (differences) {
    function(x, shrink = 1) {
      watch$gr_calls <- watch$gr_calls + 1
      gr(x, shrink)
    }
  } else {
    function(x) {
      watch$gr_calls <- watch$gr_calls + 1
      gr(x)
    }
  }
}

limit_reached <- function(limit, code) {
  stop(structure(class = c("kovrin_limit", "error", "condition"),
                 list(message = messages[[limit]], call = NULL, code = code)))
}

# Runs the iteration's loop, the promise `loop`, in the iteration's own
# frame, and returns NULL where it ended by itself, else the code of what
# ended it: a limit, or an interrupt where those are taken (see
# take_interrupt()). An interrupt that is not taken goes on as R would
# handle it without this handler.
watched_loop <- function(loop, watch) {
  if (is.null(watch)) return(loop)
  on_limit <- function(e) e$code
  watch$armed <- TRUE
  on.exit(watch$armed <- FALSE)
  if (!watch$catch_interrupt) return(tryCatch(loop, kovrin_limit = on_limit))
  withCallingHandlers(
    withRestarts(tryCatch(loop, kovrin_limit = on_limit), kovrin_interrupted = function() 7L),
    interrupt = function(e) if (take_interrupt()) invokeRestart("kovrin_interrupted")
  )
}

# One interrupt per top-level call ends a run and keeps its result; the
# next, until that call is over, is left to R, so that a loop of fits (or
# a fit inside another) can still be stopped as always. A task callback,
# run when the top-level call ends, clears the mark.
interrupts <- new.env(parent = emptyenv())
interrupts$taken <- FALSE

take_interrupt <- function() {
  if (interrupts$taken) return(FALSE)
  interrupts$taken <- TRUE
  addTaskCallback(function(...) {
    interrupts$taken <- FALSE
    FALSE
  }, name = "kovrin: interrupt taken")
  TRUE
}

# The callback as the iteration calls it: with the iterate on the user's
# scale, TRUE where the callback asks to stop. It is called as
# callback(info), so that an error it raises names it.
callback_notice <- function(callback, to_user) {
  force(callback)
  function(iteration, x, f, g, step, fn_evals, gr_evals) {
    info <- to_user(x, f, g)
    info <- list(iteration = iteration, par = info$par, value = info$value,
                 gradient = info$gradient, step = step,
                 evaluations = c("function" = fn_evals, gradient = gr_evals))
    isTRUE(callback(info))
  }
}
