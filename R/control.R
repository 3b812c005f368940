# The settings of lbfgs_minimize(), merged into their defaults as optim()
# does, each checked on its own.
control_defaults <- function() {
  list(maxit = 1000, m = 5, gtol = 0, ftol = 0, dtol = 1e-12, trace = 0,
       c1 = 1e-4, c2 = 0.9, max_ls = 20, fnscale = 1, parscale = 1,
       maxfeval = Inf, maxtime = Inf, callback = NULL, memory = NULL, l1 = NULL)
}

# optim()'s names for settings that have another name here.
optim_names <- c(pgtol = "'gtol'", factr = "'ftol' (factr times the machine epsilon)",
                 reltol = "'ftol'", lmm = "'m'")

# Settings that count something: whole numbers, at least this much.
whole_settings <- c(maxit = 0, m = 1, max_ls = 1, maxfeval = 1)

# Limits that may be Inf, for none: maxit bounds every run by itself.
open_limits <- c("maxfeval", "maxtime")

lbfgs_control <- function(control, n) {
  defaults <- control_defaults()
  if (identical(control, list())) return(defaults)
  if (!is.list(control) || is.object(control)) {
    stop(sprintf("'control' must be a list, not %s", describe(control)), call. = FALSE)
  }
  given <- names(control)
  unnamed <- if (is.null(given)) 1L else which(is.na(given) | !nzchar(given))
  if (length(unnamed)) {
    stop(sprintf("every entry of 'control' must be named, but entry %d is not", unnamed[1]),
         call. = FALSE)
  }
  unknown <- given[!given %in% names(defaults)]
  if (length(unknown) > 0) {
    hints <- optim_names[intersect(unknown, names(optim_names))]
    hint <- paste0(sprintf("; optim's '%s' is %s here", names(hints), hints), collapse = "")
    stop(sprintf("unknown 'control' settings: %s%s; known are %s",
                 paste(sQuote(unknown, FALSE), collapse = ", "), hint,
                 paste(sQuote(names(defaults), FALSE), collapse = ", ")), call. = FALSE)
  }
  if (isTRUE(control$trace) || isFALSE(control$trace)) control$trace <- as.numeric(control$trace)
  ctrl <- defaults
  ctrl[given] <- control
  # The defaults are valid; only what was given is checked. A limit must be
  # finite, or a run could never end.
  for (name in given) {
    if (name %in% c("fnscale", "parscale", "callback", "memory", "l1")) next
    v <- ctrl[[name]]
    open <- name %in% open_limits
    if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < 0 || !open && !is.finite(v)) {
      stop(sprintf("'control$%s' must be a single %snon-negative number", name,
                   if (open) "" else "finite "), call. = FALSE)
    }
    if (name %in% names(whole_settings) && is.finite(v) &&
        (v != round(v) || v < whole_settings[[name]])) {
      stop(sprintf("'control$%s' must be a whole number of at least %d, not %s", name,
                   whole_settings[[name]], format(v)), call. = FALSE)
    }
  }
  # A run held to a stated gradient or reduction target is not also stopped
  # by the default decrement test, unless that is asked for too.
  if (!"dtol" %in% given && any(c("gtol", "ftol") %in% given)) ctrl$dtol <- 0
  if (!(0 < ctrl$c1 && ctrl$c1 < ctrl$c2 && ctrl$c2 < 1)) {
    stop("'control' must have 0 < c1 < c2 < 1", call. = FALSE)
  }
  fnscale <- ctrl$fnscale
  if (!is.numeric(fnscale) || length(fnscale) != 1 || !is.finite(fnscale) || fnscale == 0) {
    stop("'control$fnscale' must be a single finite non-zero number", call. = FALSE)
  }
  parscale <- ctrl$parscale
  if (!is.numeric(parscale) || !(length(parscale) %in% c(1, n)) ||
      any(!is.finite(parscale) | parscale <= 0)) {
    stop(sprintf("'control$parscale' must hold %s finite positive number%s",
                 if (n == 1) "one" else sprintf("1 or %d", n), if (n == 1) "" else "s"),
         call. = FALSE)
  }
  if (!is.null(ctrl$callback) && !is.function(ctrl$callback)) {
    stop(sprintf("'control$callback' must be a function or NULL, not %s",
                 describe(ctrl$callback)), call. = FALSE)
  }
  if (!is.null(ctrl$l1)) ctrl$l1 <- check_l1(ctrl$l1, n)
  ctrl$fnscale <- as.double(fnscale)
  # Held as one number where it scales nothing: at large n a vector of ones
  # would be among the largest things a run keeps.
  ctrl$parscale <- if (all(parscale == 1)) 1 else rep_len(as.double(parscale), n)
  ctrl$m <- as.integer(ctrl$m)
  ctrl
}

# The L1 penalties: one non-negative finite number, or one per parameter.
check_l1 <- function(l1, n) {
  lengths <- if (n == 1) "one number" else sprintf("one number or %d", n)
  if (!is.numeric(l1) || is.object(l1) || !(length(l1) %in% c(1, n))) {
    stop(sprintf("'control$l1' must be %s, not %s", lengths, describe_value(l1)), call. = FALSE)
  }
  bad <- which(is.na(l1) | !is.finite(l1) | l1 < 0)
  if (length(bad)) {
    stop(sprintf("'control$l1' must hold finite non-negative numbers, but is %s at index %d",
                 format(l1[[bad[1]]]), bad[1]), call. = FALSE)
  }
  rep_len(as.double(l1), n)
}
