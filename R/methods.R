#' @rdname plot.kovrin_lbfgs
#' @export
print.kovrin_lbfgs <- function(x, ...) {
  cat("L-BFGS minimization (kovrin)\n")
  cat(sprintf("  convergence: %d (%s)\n", x$convergence, x$message))
  if (is.null(x$penalty)) {
    cat(sprintf("  value: %.10g after %d iterations\n", x$value, x$iterations))
  } else {
    cat(sprintf("  value: %.10g with the L1 penalty (smooth part %.10g, penalty %.10g)\n",
                x$value, x$smooth_value, x$penalty))
    cat(sprintf("  after %d iterations; %d of %d parameters non-zero\n", x$iterations,
                x$nonzero, length(x$par)))
  }
  cat(sprintf("  evaluations: %d of fn, %d of gr\n", x$counts[["function"]],
              x$counts[["gradient"]]))
  # The quantity the gradient test was on, where it is not the gradient.
  largest <- max(abs(x$gradient))
  tested <- if (!is.null(x$penalty)) "pseudo-gradient"
            else if (isTRUE(x$optimality < largest)) "gradient of the free variables"
  if (is.null(tested) || is.null(x$optimality)) {
    cat(sprintf("  largest gradient component: %.3e\n", largest))
  } else {
    cat(sprintf("  largest component of the %s: %.3e\n", tested, x$optimality))
  }
  if (x$skipped > 0 || x$resets > 0) {
    cat(sprintf("  pairs skipped: %d, memory resets: %d\n", x$skipped, x$resets))
  }
  n <- length(x$par)
  shown <- utils::head(x$par, 6)
  cat(sprintf("  par (%d): %s%s\n", n, paste(format(shown, digits = 6), collapse = " "),
              if (n > 6) " ..." else ""))
  invisible(x)
}

#' Print and plot an L-BFGS minimization
#'
#' `print()` sums up the outcome: the convergence code and message, the value
#' (with an L1 penalty, also its smooth part, the penalty and the number of
#' non-zero parameters), the evaluations, the largest gradient component and
#' the start of `par`. `plot()` draws, on a log scale and against the
#' iteration, the distance of the value to the final value and the largest
#' absolute gradient component (of the projected gradient with bounds, of the
#' pseudo-gradient with an L1 penalty). Points where either is zero, which a
#' log scale cannot show, are drawn on the dotted line at the bottom, labelled
#' "0"; values that are not finite (a start whose gradient is not finite) are
#' left out.
#'
#' @seealso [lbfgs_minimize()], whose result these methods show; its
#'   `trace` holds the plotted figures.
#' @param x A result of [lbfgs_minimize()].
#' @param ... For `plot()`, further graphical parameters passed to
#'   [graphics::matplot()]; ignored by `print()`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- lbfgs_minimize(c(-1.2, 1), function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2)
#' fit
#' plot(fit)
plot.kovrin_lbfgs <- function(x, ...) {
  tr <- x$trace
  # Values approach the final one from above, or from below when fnscale < 0.
  gap <- abs(tr$value - x$value)
  curves <- cbind(gap, tr$grad_norm)
  curves[!is.finite(curves)] <- NA
  positive <- curves[!is.na(curves) & curves > 0]
  floor_value <- if (length(positive)) min(positive) / 10 else 1
  curves[!is.na(curves) & curves <= 0] <- floor_value
  ylim <- range(c(floor_value, curves), na.rm = TRUE)
  colours <- c("black", "steelblue")
  graphics::matplot(tr$iteration, curves, type = "l", lty = 1, log = "y", ylim = ylim,
                    col = colours, xlab = "iteration", ylab = "gap and |gradient|, log scale",
                    yaxt = "n",
                    main = "L-BFGS progress", ...)
  # The axis's own ticks, but none so close to the zero line that its label
  # would print over the "0".
  ticks <- graphics::axTicks(2)
  graphics::axis(2, at = ticks[ticks > floor_value * 10^0.6])
  graphics::abline(h = floor_value, lty = 3, col = "grey50")
  graphics::axis(2, at = floor_value, labels = "0", col.axis = "grey40")
  # Above the plotting region, where no curve can be.
  usr <- graphics::par("usr")
  graphics::legend(mean(usr[1:2]), 10^usr[4], xjust = 0.5, yjust = 0, horiz = TRUE,
                   xpd = NA, bty = "n", lty = 1, col = colours, cex = 0.9,
                   legend = c("value - final value", "largest |gradient|"))
  invisible(x)
}
