# Installs the package as R CMD INSTALL builds it (never the -O0 build of
# devtools::test()) into a private library, runs the whole test suite against
# that installation, and ends with a line "N passed, N failed". Installs
# testthat from the configured repositories where it is missing.
#
#   Rscript tools/run-tests.R
#
# Compiler flags come from R's configuration, or from the file named by
# R_MAKEVARS_USER. KOVRIN_TEST_LIB names a library where the package is
# already installed (for runs that must not build, such as those under a
# preloaded sanitizer runtime); KOVRIN_TEST_FILTER restricts the test files.
if (!requireNamespace("testthat", quietly = TRUE)) {
  message("installing testthat, which the tests need")
  utils::install.packages("testthat")
}
args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))

lib <- Sys.getenv("KOVRIN_TEST_LIB")
if (!nzchar(lib)) {
  lib <- tempfile("kovrin-lib-")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--clean", "--no-multiarch",
                      paste0("--library=", shQuote(lib)), shQuote(root)))
  if (status != 0) stop("R CMD INSTALL failed", call. = FALSE)
}
.libPaths(c(lib, .libPaths()))
# Never test some other installation of the package by mistake.
loaded_from <- dirname(find.package("kovrin", lib.loc = lib, quiet = TRUE))
if (length(loaded_from) != 1 || normalizePath(loaded_from) != normalizePath(lib)) {
  stop("kovrin is not installed in ", lib, call. = FALSE)
}

filter <- Sys.getenv("KOVRIN_TEST_FILTER")
results <- testthat::test_dir(
  file.path(root, "tests", "testthat"), package = "kovrin",
  load_package = "installed", filter = if (nzchar(filter)) filter,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)

outcomes <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], "")
}))
passed <- sum(outcomes == "expectation_success")
failed <- sum(outcomes %in% c("expectation_failure", "expectation_error"))
skipped <- sum(outcomes == "expectation_skip")
warned <- sum(outcomes == "expectation_warning")
if (warned > 0) cat(warned, "warnings\n")
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0 || passed == 0) 1 else 0)
