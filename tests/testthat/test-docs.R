test_that("every help page reads as plain text, with no TeX left in it", {
  db <- tools::Rd_db("kovrin")
  expect_gt(length(db), 0)
  for (name in names(db)) {
    text <- paste(utils::capture.output(tools::Rd2txt(db[[name]], out = stdout(),
                                                      options = list(underline_titles = FALSE))),
                  collapse = "\n")
    tex <- "\\\\(leftarrow|rho|gamma|epsilon|nabla|max|eqn|alpha|beta|frac|cdot|sum)|\\^T|\\^\\{|_\\{|ftarrow"
    expect_false(grepl(tex, text), label = name)
  }
})

test_that("the package's front page lists what it offers", {
  db <- tools::Rd_db("kovrin")
  page <- db[["kovrin-package.Rd"]]
  keywords <- unlist(lapply(page, function(tag) if (identical(attr(tag, "Rd_tag"), "\\keyword")) tag))
  expect_false("internal" %in% keywords)
  text <- paste(utils::capture.output(tools::Rd2txt(page, out = stdout())), collapse = "\n")
  for (topic in c("lbfgs_minimize", "lbfgs_product", "lbfgsCR_2")) expect_match(text, topic)
})
