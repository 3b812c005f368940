test_that("bad arguments are refused before the routine runs", {
  S <- matrix(1:6 / 2, 3, 2)
  Y <- S + 1
  g <- c(1, 2, 3)
  bad <- list(
    list(list("a", S, Y, 1), "'g' must be a numeric vector or matrix, not a character vector"),
    list(list(list(1, 2, 3), S, Y, 1), "'g' must be a numeric vector or matrix, not a list"),
    list(list(data.frame(a = 1:3), S, Y, 1), "'g' must be a numeric vector or matrix, not a data frame"),
    list(list(factor(1:3), S, Y, 1), "'g' must be a numeric vector or matrix, not a factor"),
    list(list(complex(3), S, Y, 1), "'g' must be a numeric vector or matrix, not a complex vector"),
    list(list(array(1, c(3, 1, 1)), S, Y, 1), "not a 3-dimensional array"),
    list(list(NULL, S, Y, 1), "'g' must be a numeric vector or matrix, not NULL"),
    list(list(g, S[1:2, ], Y, 1), "'g' and 'S' disagree: 'g' is a vector of length 3, 'S' a 2 x 2 matrix; 'S' must have 3 rows, one for each element of 'g'"),
    list(list(g, S, Y[1:2, ], 1), "'g' and 'Y' disagree: 'g' is a vector of length 3, 'Y' a 2 x 2 matrix"),
    list(list(g, c(1, 2), Y[, 1], 1), "'g' and 'S' disagree: 'g' is a vector of length 3, 'S' a vector of length 2"),
    list(list(matrix(1:3, 1), S, Y, 1), "'g' and 'S' disagree: 'g' is a 1 x 3 matrix, 'S' a 3 x 2 matrix; 'S' must have 1 rows, one for each row of 'g'"),
    list(list(ts(g), S, Y, 1), "'g' must be a numeric vector or matrix, not an object of class 'ts'"),
    list(list(I(g), S, Y, 1), "'g' must be a numeric vector or matrix, not an object of class 'AsIs'"),
    list(list(structure(1:3, class = "counts"), S, Y, 1), "not an object of class 'counts'"),
    list(list(g, S, Y, structure(1, class = "units")), "'gamma' must be a single positive number, not an object of class 'units'"),
    list(list(g, S, Y, matrix(c(1, 2), 1)), "'gamma' must be a single positive number, not a numeric matrix of length 2"),
    list(list(g, as.character(S), Y, 1), "'S' must be a numeric matrix with 3 rows, not a character vector"),
    list(list(g, S, as.data.frame(Y), 1), "'Y' must be a numeric matrix with 3 rows, not a data frame"),
    list(list(g, S, Y[, 1], 1), "'S' and 'Y' must have the same number of columns, not 2 and 1"),
    list(list(g, S, Y, NA), "'gamma' must be a single positive number, not NA"),
    list(list(g, S, Y, 0), "'gamma' must be a single positive number, not 0"),
    list(list(g, S, Y, -2), "'gamma' must be a single positive number, not -2"),
    list(list(g, S, Y, Inf), "'gamma' must be a single positive number, not Inf"),
    list(list(g, S, Y, NaN), "'gamma' must be a single positive number, not NaN"),
    list(list(g, S, Y, c(1, 2)), "'gamma' must be a single positive number, not a numeric vector of length 2"),
    list(list(g, S, Y, "1"), "'gamma' must be a single positive number, not a character vector"),
    list(list(g, S, Y, 1i), "'gamma' must be a single positive number, not a complex vector")
  )
  for (case in bad) {
    expect_error(do.call(lbfgs_product, case[[1]]), case[[2]], fixed = TRUE,
                 label = case[[2]])
  }
})

test_that("the product is the routine's, bit for bit", {
  set.seed(11)
  for (k in 1:60) {
    n <- sample(c(1:4, 17:40), 1)
    m <- sample(0:5, 1)
    case <- random_case(n, m, c("plain", "cancel", "edgy")[k %% 3 + 1])
    direct <- with(case, lbfgs_call(g, S, Y, gamma, n, m))
    expect_true(same_bits(with(case, lbfgs_product(g, S, Y, gamma)), direct),
                label = sprintf("case %d", k))
  }
  # Integer and logical inputs, a vector for one pair, and no pairs.
  g <- 1:20
  S <- rep(c(TRUE, FALSE), 10)
  Y <- 20:1
  expect_true(same_bits(lbfgs_product(g, S, Y, 2L),
                        lbfgs_call(g, S, Y, 2L, 20L, 1L)))
  expect_true(same_bits(lbfgs_product(g, matrix(0, 20, 0), matrix(0L, 20, 0), 0.5),
                        g * 0.5))
  expect_true(same_bits(lbfgs_product(numeric(0), matrix(0, 0, 2), matrix(0, 0, 2), 1),
                        numeric(0)))
})

test_that("a matrix of right-hand sides is multiplied column by column", {
  set.seed(3)
  case <- random_case(25, 4)
  G <- matrix(rnorm(25 * 6), 25, 6)
  G[3, 2] <- NA
  out <- with(case, lbfgs_product(G, S, Y, gamma))
  expect_identical(dim(out), c(25L, 6L))
  for (j in 1:6) {
    expect_true(same_bits(out[, j], with(case, lbfgs_call(G[, j], S, Y, gamma, 25L, 4L))))
  }
  expect_identical(dim(with(case, lbfgs_product(G[, 0], S, Y, gamma))), c(25L, 0L))
  one_row <- lbfgs_product(matrix(1:3, 1), matrix(2, 1, 1), matrix(4, 1, 1), 1)
  expect_true(same_bits(one_row, matrix(c(0.5, 1, 1.5), 1)))
})

test_that("gamma computed as crossprod(s, y) / crossprod(y) is the number it holds", {
  s <- c(1, 0.5, 0)
  y <- c(2, 1, 0.5)
  g <- c(1, 2, 3)
  gamma <- crossprod(s, y) / crossprod(y)
  expect_identical(dim(gamma), c(1L, 1L))
  expect_true(same_bits(lbfgs_product(g, s, y, gamma), lbfgs_product(g, s, y, drop(gamma))))
  expect_error(lbfgs_product(g, s, y, -gamma), "not -0.4", fixed = TRUE)
})

test_that("names and dimnames carry over", {
  S <- cbind(c(1, 0), c(0, 1))
  Y <- 2 * S
  g <- c(a = 1, b = 2)
  expect_identical(names(lbfgs_product(g, S, Y, 1)), c("a", "b"))
  expect_null(names(lbfgs_product(unname(g), S, Y, 1)))
  G <- matrix(1:4, 2, dimnames = list(c("a", "b"), c("u", "v")))
  expect_identical(dimnames(lbfgs_product(G, S, Y, 1)), dimnames(G))
})

test_that("the examples run", {
  expect_no_error(suppressMessages(utils::capture.output(
    utils::example("lbfgs_product", package = "kovrin", character.only = TRUE,
                   echo = FALSE, ask = FALSE)
  )))
})
