test_that("the host checks the argument count before the routine runs", {
  expect_error(.Call("lbfgsCR_2", 1, 1, 1, 1, 1L, PACKAGE = "kovrin"),
               "Incorrect number of arguments \\(5\\), expecting 6")
  expect_error(.Call("lbfgsCR_2", 1, 1, 1, 1, 1L, 0L, 0, PACKAGE = "kovrin"),
               "Incorrect number of arguments \\(7\\), expecting 6")
})

test_that("only the registered routine is reachable, and only by table", {
  for (symbol in c("R_init_kovrin", "two_loop", "check_sizes", "lbfgs")) {
    expect_error(.Call(symbol, PACKAGE = "kovrin"), "not available for .Call",
                 label = symbol)
  }
  routines <- getDLLRegisteredRoutines("kovrin")
  expect_identical(names(routines$.Call), "lbfgsCR_2")
  expect_identical(routines$.Call$lbfgsCR_2$numParameters, 6L)
  expect_identical(lengths(routines[c(".C", ".Fortran", ".External")]),
                   c(.C = 0L, .Fortran = 0L, .External = 0L))
  expect_false(getLoadedDLLs()[["kovrin"]][["dynamicLookup"]])
})

test_that("the library exports exactly its two entry points", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("nm") == "", "nm is not available")
  path <- getLoadedDLLs()[["kovrin"]][["path"]]
  out <- system2("nm", c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  symbols <- sort(vapply(strsplit(trimws(out), "[[:space:]]+"),
                         function(f) f[length(f)], ""))
  expect_identical(symbols, c("R_init_kovrin", "lbfgsCR_2"))
})
