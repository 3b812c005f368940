# Maximum-likelihood fits on R's own data sets, each as a negative
# log-likelihood with its gradient and the fit of R's specialised function:
# the tests judge a result by its gap in f and by the remaining Newton step,
# measured in standard errors.

logistic_fit <- function() {
  d <- MASS::birthwt
  X <- cbind(1, d$age, d$lwt, d$race == 2, d$race == 3, d$smoke, d$ptl, d$ht, d$ui)
  y <- d$low
  reference <- stats::glm.fit(X, y, family = stats::binomial(),
                              control = list(epsilon = 1e-14, maxit = 100))
  eta_nll <- function(eta) sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
  list(name = "logistic regression, birthwt", par = rep(0, ncol(X)), lower = -Inf,
       fn = function(b) eta_nll(drop(X %*% b)),
       gr = function(b) drop(crossprod(X, stats::plogis(drop(X %*% b)) - y)),
       reference = reference$coefficients)
}

# Accelerated failure time models with right censoring, in log time:
# parameters (beta, log scale), as survival::survreg() reports them.
aft_fit <- function(dist) {
  d <- stats::na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
  X <- cbind(1, d$age, d$sex, d$ph.ecog, d$wt.loss)
  event <- d$status == 2
  z_of <- function(p) (log(d$time) - drop(X %*% p[-length(p)])) / exp(p[length(p)])
  # log density and log survival of the standard error distribution, and
  # their derivatives in z
  if (dist == "weibull") {
    logf <- function(z) z - exp(z)
    logS <- function(z) -exp(z)
    dlogf <- function(z) 1 - exp(z)
    dlogS <- function(z) -exp(z)
  } else {
    logf <- function(z) stats::dnorm(z, log = TRUE)
    logS <- function(z) stats::pnorm(z, lower.tail = FALSE, log.p = TRUE)
    dlogf <- function(z) -z
    dlogS <- function(z) -exp(stats::dnorm(z, log = TRUE) - logS(z))
  }
  fn <- function(p) {
    z <- z_of(p)
    -(sum(logf(z[event])) - sum(event) * p[length(p)] + sum(logS(z[!event])))
  }
  gr <- function(p) {
    z <- z_of(p)
    sigma <- exp(p[length(p)])
    dz <- ifelse(event, dlogf(z), dlogS(z))
    g_beta <- -drop(crossprod(X, dz)) / sigma
    g_log_sigma <- -(sum(dz * z) * -1) + sum(event)
    c(-g_beta, -(-g_log_sigma))
  }
  fit <- survival::survreg(survival::Surv(time, status) ~ age + sex + ph.ecog + wt.loss,
                           data = d, dist = dist,
                           control = survival::survreg.control(rel.tolerance = 1e-13,
                                                               maxiter = 200))
  start <- c(mean(log(d$time)), 0, 0, 0, 0, 0)
  list(name = sprintf("%s survival, lung", dist), par = start, lower = -Inf, fn = fn, gr = gr,
       reference = c(stats::coef(fit), log(fit$scale)))
}

# A random-intercept model fitted by maximum likelihood, the variance of the
# random effect bounded below by 0: parameters (beta, log residual sd,
# random-intercept variance).
random_intercept_fit <- function() {
  d <- nlme::Orthodont
  X <- cbind(1, d$age)
  y <- d$distance
  groups <- split(seq_along(y), d$Subject)
  fn <- function(p) {
    r <- y - drop(X %*% p[1:2])
    s2 <- exp(2 * p[3])
    tau <- p[4]
    total <- 0
    for (i in groups) {
      ni <- length(i)
      ri <- r[i]
      # V = s2 I + tau 11': determinant and inverse by Sherman-Morrison.
      logdet <- (ni - 1) * log(s2) + log(s2 + ni * tau)
      quad <- (sum(ri^2) - tau * sum(ri)^2 / (s2 + ni * tau)) / s2
      total <- total + 0.5 * (logdet + quad + ni * log(2 * pi))
    }
    total
  }
  fit <- nlme::lme(distance ~ age, random = ~ 1 | Subject, data = d, method = "ML",
                   control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12))
  vc <- as.numeric(nlme::VarCorr(fit)[, "Variance"])
  list(name = "random intercept, Orthodont", par = c(mean(y), 0, 0, 1), lower = c(-Inf, -Inf, -Inf, 0),
       fn = fn, gr = NULL, reference = c(nlme::fixef(fit), log(sqrt(vc[2])), vc[1]))
}

real_fits <- function() {
  list(logistic_fit(), aft_fit("weibull"), aft_fit("lognormal"), random_intercept_fit())
}

# The largest remaining Newton step at p, in standard errors: H^-1 g over
# sqrt(diag(H^-1)), with the Hessian by differences of the gradient; and
# the distance to the reference in the same units.
se_steps <- function(fit, p) {
  gr <- if (is.null(fit$gr)) function(q) numeric_gradient(fit$fn, q) else fit$gr
  H <- stats::optimHess(p, fit$fn, gr)
  V <- solve(H)
  se <- sqrt(diag(V))
  c(newton = max(abs(drop(V %*% gr(p))) / se), reference = max(abs(p - fit$reference) / se))
}

numeric_gradient <- function(f, p) {
  h <- 1e-5 * pmax(abs(p), 1)
  vapply(seq_along(p), function(i) {
    e <- replace(numeric(length(p)), i, h[i])
    (f(p + e) - f(p - e)) / (2 * h[i])
  }, 0)
}

# The negative log-likelihood of a Poisson or logistic regression on the
# design X, as the minimizer's fuzzer draws them, with its gradient and
# its Hessian.
regression_nll <- function(X, y, poisson) {
  mean_of <- if (poisson) exp else stats::plogis
  weight <- if (poisson) exp else function(e) stats::plogis(e) * stats::plogis(-e)
  fn <- if (poisson) {
    function(b) {
      eta <- drop(X %*% b)
      sum(exp(eta) - y * eta)
    }
  } else {
    function(b) {
      eta <- drop(X %*% b)
      sum(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta)
    }
  }
  list(fn = fn, gr = function(b) drop(crossprod(X, mean_of(drop(X %*% b)) - y)),
       hessian = function(b) crossprod(X * weight(drop(X %*% b)), X))
}
