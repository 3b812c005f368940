# A plain-R transcription of the two-loop recursion. R evaluates every
# arithmetic operation on its own, so this is an independent, exact
# reference: sums are left folds from +0.0 and each operand stands where the
# compiled code puts it.
fold_sum <- function(x) {
  sum <- 0
  for (v in x) sum <- sum + v
  sum
}

two_loop_ref <- function(g, S, Y, gamma, n, m) {
  if (n == 0) return(numeric(0))
  col <- function(M, i) M[i * n + seq_len(n)]
  rho <- alpha <- numeric(m)
  for (i in seq_len(m) - 1) rho[i + 1] <- 1 / fold_sum(col(Y, i) * col(S, i))
  q <- g[seq_len(n)]
  for (i in rev(seq_len(m) - 1)) {
    alpha[i + 1] <- fold_sum(col(S, i) * q) * rho[i + 1]
    q <- q - alpha[i + 1] * col(Y, i)
  }
  z <- gamma[1] * q
  for (i in seq_len(m) - 1) {
    beta <- rho[i + 1] * fold_sum(col(Y, i) * z)
    z <- (alpha[i + 1] - beta) * col(S, i) + z
  }
  z
}

lbfgs_call <- function(g, S, Y, gamma, n, m) {
  .Call("lbfgsCR_2", g, S, Y, gamma, n, m, PACKAGE = "kovrin")
}

# Bit-for-bit equality: NA is not NaN and -0 is not 0.
same_bits <- function(x, y) identical(x, y, num.eq = FALSE, single.NA = FALSE)

# Where two different NaNs meet, which payload survives is the compiler's
# choice of operand order (and the default NaN differs between
# architectures), so such cases compare every NaN as one.
same_bits_any_nan <- function(x, y) {
  canonical <- function(v) replace(v, is.na(v), NaN)
  same_bits(canonical(x), canonical(y))
}

deep_copy <- function(x) unserialize(serialize(x, NULL))

# Values that stress the arithmetic: ordinary magnitudes, signed zeros,
# subnormals, huge exponents, and the non-finite values.
edgy_values <- function(k, specials = TRUE) {
  kinds <- c("normal", "zero", "subnormal", "huge", "tiny", "integer",
             if (specials) c("nan", "na", "inf"))
  kind <- sample(kinds, k, replace = TRUE,
                 prob = c(8, 1, 1, 1, 1, 1, if (specials) c(0.3, 0.3, 0.3)))
  sign <- sample(c(-1, 1), k, replace = TRUE)
  v <- numeric(k)
  v[kind == "normal"] <- rnorm(sum(kind == "normal"))
  v[kind == "zero"] <- 0
  v[kind == "subnormal"] <- runif(sum(kind == "subnormal")) * 2^-1022
  v[kind == "huge"] <- 2^runif(sum(kind == "huge"), 500, 1023)
  v[kind == "tiny"] <- 2^runif(sum(kind == "tiny"), -1021, -500)
  v[kind == "integer"] <- round(runif(sum(kind == "integer"), -50, 50))
  v[kind == "nan"] <- NaN
  v[kind == "inf"] <- Inf
  v <- sign * v
  v[kind == "na"] <- NA_real_
  v
}

# A random problem of n x m; "cancel" makes each y_i close to a multiple of
# s_i and g close to a combination of the s_i, so that dot products and
# updates lose most of their digits.
random_case <- function(n, m, profile = c("plain", "cancel", "edgy")) {
  profile <- match.arg(profile)
  S <- matrix(rnorm(n * m), n, m)
  Y <- S * rnorm(n * m, 1, 0.5)
  g <- rnorm(n)
  if (profile == "cancel" && m > 0) {
    Y <- S * 3 + rnorm(n * m) * 2^-40
    g <- drop(S %*% rnorm(m)) * 2^30 + rnorm(n)
  }
  if (profile == "edgy") {
    S <- matrix(edgy_values(n * m), n, m)
    Y <- matrix(edgy_values(n * m), n, m)
    g <- edgy_values(n)
  }
  list(g = g, S = S, Y = Y, gamma = 2^runif(1, -4, 4), n = n, m = m)
}
