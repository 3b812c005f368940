test_that("results are the same under gctorture, converted or not", {
  set.seed(2)
  case <- random_case(30, 3)
  calls <- list(
    doubles = function() with(case, lbfgs_call(g, S, Y, gamma, 30L, 3L)),
    # Every converted copy is reachable only from the routine's protection.
    converted = function() with(case, lbfgs_call(as.integer(round(g * 10)), S > 0,
                                                 round(Y * 10), 2L, "30", 3)),
    wrapper = function() with(case, lbfgs_product(cbind(g, -g), S, Y > 0, gamma))
  )
  for (name in names(calls)) {
    plain <- calls[[name]]()
    gctorture(TRUE)
    tortured <- calls[[name]]()
    gctorture(FALSE)
    expect_true(same_bits(tortured, plain), label = name)
  }
})

test_that("sizes that would need terabytes are refused before any allocation", {
  skip_if_not(capabilities("profmem"))
  log <- tempfile()
  on.exit(unlink(log))
  g <- rnorm(40)
  # n*(m+1) is about 1.1e12 doubles (8.8 TB); the inputs are short as well.
  utils::Rprofmem(log, threshold = 1000)
  err <- tryCatch(lbfgs_call(g, g, g, 1, 2^30, 1024L), error = identity)
  utils::Rprofmem(NULL)
  expect_match(conditionMessage(err), "exceeds the largest supported length")
  # Rprofmem logs each vector of 1000 bytes or more with the calls it was
  # allocated under.
  in_routine <- function() any(grepl('^[0-9]+ :.*"\\.Call"', readLines(log)))
  expect_false(in_routine())
  # The same call with sizes in range but inputs short: refused as well,
  # again before its 2 x 0.7 GB of working storage.
  utils::Rprofmem(log, threshold = 1000)
  err <- tryCatch(lbfgs_call(g, g, g, 1, 2^25, 2L), error = identity)
  utils::Rprofmem(NULL)
  expect_match(conditionMessage(err), "'g' must have at least n = 33554432")
  expect_false(in_routine())
  # A call that computes shows its working vectors in the same log.
  utils::Rprofmem(log, threshold = 1000)
  lbfgs_call(g, c(g, g), c(g, g), 1, 40L, 2L)
  utils::Rprofmem(NULL)
  expect_true(in_routine())
})
