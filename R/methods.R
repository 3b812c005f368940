#' @export
print.kovrin_lbfgs <- function(x, ...) {
  cat("L-BFGS minimization (kovrin)\n")
  cat(sprintf("  convergence: %d (%s)\n", x$convergence, x$message))
  cat(sprintf("  value: %.10g after %d iterations\n", x$value, x$iterations))
  cat(sprintf("  evaluations: %d of fn, %d of gr\n", x$counts[["function"]],
              x$counts[["gradient"]]))
  cat(sprintf("  largest gradient component: %.3e\n", max(abs(x$gradient))))
  if (x$skipped > 0 || x$resets > 0) {
    cat(sprintf("  pairs skipped: %d, memory resets: %d\n", x$skipped, x$resets))
  }
  n <- length(x$par)
  shown <- utils::head(x$par, 6)
  cat(sprintf("  par (%d): %s%s\n", n, paste(format(shown, digits = 6), collapse = " "),
              if (n > 6) " ..." else ""))
  invisible(x)
}

#' Plot the progress of an L-BFGS minimization
#'
#' Draws, on a log scale and against the iteration, the distance of the value
#' to the best value found and the largest absolute gradient component.
#'
#' @param x A result of [lbfgs_minimize()].
#' @param ... Further graphical parameters passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @export
plot.kovrin_lbfgs <- function(x, ...) {
  tr <- x$trace
  # Values approach the final one from above, or from below when fnscale < 0.
  gap <- abs(tr$value - x$value)
  # The best value itself has distance 0, which a log scale cannot show.
  positive <- c(gap[gap > 0], tr$grad_norm[tr$grad_norm > 0])
  floor_value <- if (length(positive)) min(positive) / 10 else 1
  curves <- cbind(pmax(gap, floor_value), pmax(tr$grad_norm, floor_value))
  graphics::matplot(tr$iteration, curves, type = "l", lty = 1, log = "y",
                    col = c("black", "steelblue"), xlab = "iteration", ylab = "",
                    main = "L-BFGS progress", ...)
  graphics::legend("topright", bty = "n", lty = 1, col = c("black", "steelblue"),
                   legend = c("value - best value", "largest |gradient|"))
  invisible(x)
}
