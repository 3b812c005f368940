#' Minimize a function by limited-memory BFGS
#'
#' An L-BFGS minimizer for smooth problems, unconstrained or within bounds,
#' called as [stats::optim()] is. The search direction is `-lbfgs_product(g,
#' S, Y, gamma)` over the last `control$m` accepted correction pairs, with `gamma` =
#' \eqn{s^T y / y^T y}{s'y / y'y} of the newest pair (taken on \eqn{y / \max |y_i|}{y / max|y_i|} where
#' \eqn{y^T y}{y'y} overflows or falls below the normal numbers, as for an `fn` near
#' 1e-200; on a badly scaled problem, after
#' 50 iterations, over a diagonal initial matrix instead: see "Bad
#' scaling"); without bounds the step comes from a line search that meets
#' the strong Wolfe conditions.
#'
#' # Bad scaling
#' On a problem whose parameters are scaled unlike one another (raw
#' covariates, or a `parscale` far from the parameters' sizes), L-BFGS with
#' the initial matrix `gamma * I` crawls. From the 50th iteration of a run
#' (counting those of the runs it resumes, see "The memory, and warm
#' starts") the model looks for a diagonal initial matrix at every
#' iteration; where the pairs hold more than 2,500 numbers (`n * m`), whose
#' look costs up to twice the product, at the 50th and every 50th after it,
#' and at every one only once it has found one, for as long as it finds
#' one. The diagonal is that of the
#' coordinates' own secants \eqn{s_{ij} / y_{ij}}{s_ij / y_ij} over the stored pairs: for each
#' coordinate on which every pair shows a positive curvature and the pairs
#' agree within a factor of 10, the geometric mean of the smallest and
#' largest, `gamma` for the others. It does so only where that diagonal
#' spans a factor of 1000 or more, which coupled problems (whose
#' coordinates' secants move from pair to pair) do not show; elsewhere the
#' model stays the scalar one, and runs of fewer than 50 iterations are
#' unchanged. The product is `lbfgs_product()` after the change of variables
#' \eqn{x = r z}{x = r z}, \eqn{r}{r} the square roots of that diagonal: pairs `S / r`
#' and `Y * r`, `gamma` 1. On the benchmark's fits of R's data sets with raw
#' covariates this saves from an eighth to two fifths of the evaluations
#' with a gradient, and up to three fifths by differences; the memory's model, as
#' [lbfgs_inverse_hessian()] applies it, is the same. The L1 iteration
#' keeps `gamma * I`.
#'
#' # The iteration
#' Where no pair is stored yet (at the start, or after a reset) the direction
#' is steepest descent, tried first with a step of unit length (without
#' bounds, of \eqn{4 \epsilon \max_i |x_i|}{4 eps max |x_i|} where that is longer, so that the step
#' moves parameters beyond about 1e15). A pair enters
#' the memory only when the angle between \eqn{s}{s} and \eqn{y}{y} is short of a
#' right angle by more than rounding: \eqn{s^T y > \epsilon \|s\| \|y\|}{s'y > eps |s| |y|}
#' (\eqn{\epsilon}{eps} the machine epsilon), a test that does not depend on the
#' scale of `fn`; other pairs are skipped and counted. A direction that is
#' not a descent direction clears the memory. `fn` and `gr` are evaluated
#' together at every trial point of the line search (with `gr = NULL`, the
#' gradient only where the point can be taken); a trial point where the
#' value or the gradient is not finite (`NA`, `NaN`, `Inf`) shortens the
#' step, and a trial point that is not finite itself is never passed to
#' `fn`.
#'
#' Every step taken meets the strong Wolfe conditions, but for two, both
#' without bounds, that meet only sufficient decrease: where a failed
#' search found a point below the one a later search met the conditions
#' at, the lower point is taken; and where no search met them, but the one
#' that found the lowest point ran into trial points where `fn` or `gr` is
#' not finite (`fn` undefined beyond some boundary, as a logarithm of a
#' parameter is below 0), and that point brought at least a tenth of the
#' decrease since the start, the run goes on from it. A search that runs
#' into such points extrapolates no further than three quarters of the
#' way to the shortest of them. A line search that
#' spends `max_ls` trial points without meeting them along the quasi-Newton
#' direction is repeated once along steepest descent with the memory cleared,
#' and then, where the newest pair's secants predict more than rounding,
#' along its secant step on each coordinate, \eqn{-g_i |s_i / y_i|}{-g_i |s_i / y_i|}, which
#' needs no scale beyond the pair's own (a coordinate that the newest pair
#' did not move, or whose gradient it did not change, takes its secant
#' from the newest pair that did: near a minimum a soft coordinate beside
#' stiff ones stops moving long before it is at its own); if these fail as
#' well, the run stops
#' with convergence code 2 at the best point the searches found with
#' sufficient decrease (or where it was, if none found one), unless there was
#' nothing left to find (see below).
#'
#' # Stopping rules
#' Convergence code 0 means that one of these held after steps that met the
#' conditions above (the message says which):
#' * **The predicted decrease** (the default rule). The quasi-Newton model
#'   predicts that fn can still fall by \eqn{g^T H g / 2}{g'Hg/2} (half the
#'   quasi-Newton decrement, which for a negative log-likelihood is half the
#'   squared length of the remaining step in standard errors). The run stops
#'   when this is at most `dtol * |f|`, or at most `dtol` times the decrease
#'   achieved since the start (which serves where the minimum value is 0, and
#'   applies only where \eqn{|f|}{|f|} is at most `dtol^(2/3)` times that
#'   decrease: a value far from 0 may be a saddle the model cannot see; and
#'   times the decrease since the first iterate as well, since from a start
#'   where `fn` is huge the first step alone brings a decrease beside which
#'   any value is small).
#'   Since a limited memory can underestimate the remaining step along
#'   directions it has not explored, each is confirmed by measures that do
#'   not rest on the model: the model predicted the reduction of the step
#'   just taken (to within a quarter); the decrease that the newest pair's
#'   secants predict coordinate by coordinate, \eqn{\sum_i g_i^2 |s_i / y_i| / 2}{sum g_i^2 |s_i / y_i| / 2}, is within
#'   a hundred times the same bound; and the largest relative gradient
#'   component \eqn{|g_i x_i|}{|g_i x_i|} is at most `100 * sqrt(dtol)` times \eqn{|f|}{|f|} for
#'   the first, times the decrease achieved for the second, whose
#'   reductions must also have died away: the last step's within its bound,
#'   or within a hundred times it and a tenth of the step's before. A step
#'   of less than a tenth of the model's own confirms nothing. These are all
#'   relative to `fn` and `par` themselves, so that no scale of either makes
#'   a point a minimum. Without bounds and with a gradient, where the line
#'   searches fail (see below), the test relative to the decrease achieved
#'   ends the run too where the model's predicted decrease, what the
#'   searches found below f and the newest secants' prediction are all
#'   within its bound and the relative gradient within its own: near a
#'   minimum of value 0 a gradient whose terms cancel (a logistic fit all
#'   but separated, whose `1 - p` rounds to 0) can be off by more than it
#'   is large, and every search fails. (With `gr = NULL`, where the newest
#'   pair shows no
#'   curvature on some (free) coordinates, their gradient changes being
#'   within the differences' rounding, and only that holds a test back, the
#'   older pairs' secants must leave no more than the test accepts on the
#'   others, and a search on those coordinates alone decides: what it finds
#'   beyond rounding is the next iterate, and where it finds nothing the
#'   run stops. The search is along steepest descent, and where that finds
#'   nothing and they are several, once more in their relative sizes,
#'   \eqn{-g_i \max(|x_i|, t_i)^2}{-g_i max(|x_i|, t_i)^2} with \eqn{t_i}{t_i} the typical size of the
#'   difference steps: a stiffer one among them can lead the first; and
#'   where that finds nothing either, along each of the five with the
#'   largest relative gradient \eqn{|g_i| \max(|x_i|, t_i)}{|g_i| max(|x_i|, t_i)} alone: one at a kink of fn
#'   leads both directions, and any step along them crosses its kink at
#'   once.) Where there are no more (free) parameters than `m` and the
#'   stored pairs' gradient changes all but leave out some direction (the
#'   left singular vectors of the pairs' y, on the free parameters, whose
#'   singular values are below a ten-thousandth of the largest; where a
#'   reset left fewer pairs than parameters, the gradient changes of the
#'   last `m` pairs that it and the resets before it cleared count as
#'   explored as well, and where those with the new pairs leave nothing
#'   out, the new pairs decide alone; where a reset left none, those it
#'   cleared; with `gr = NULL`, where nothing else is left out, the
#'   directions whose singular values are a hundredth of the largest or
#'   less, which the differences' error alone can give a direction no step
#'   crossed), as along
#'   the soft axis of a badly conditioned problem whose axes are not the
#'   coordinates, where the model can overstate the curvature by the
#'   condition number, fn decides before the stop: it is evaluated along
#'   the gradient's part in those directions (all together, then, where
#'   several are left out and that finds nothing, each alone, the least
#'   singular value first) at the model's own step
#'   length and at 10, 100, ... times it while it falls (at most eight
#'   calls; within bounds, each point projected into the box, and no
#'   further once one had to be; before any has fallen, also past a rise
#'   less than four times the one before and than a hundred times the
#'   decrease the slope promises there, as fn's own rounding, which a sum
#'   of large terms that cancel makes far larger than the rounding level
#'   below, can make one), and what that finds beyond rounding and
#'   the test's bound is the next iterate. Where there are more, the same
#'   probe goes along the gradient's part outside the directions the pairs
#'   explored, only where the run crawls: the predicted decrease is more
#'   than a hundredth of the last step's reduction.
#' * **Working precision.** The run also stops with code 0 where the
#'   predicted decrease and the reduction of the last step are both below
#'   the rounding level of fn, \eqn{\epsilon (10^3 |f| + 2 \sum_i |g_i x_i|)}{eps (1e3 |f| + 2 sum |g_i x_i|)}
#'   (a few hundred units in the last place of f, and twice the change of f
#'   that rounding x would cause); where the line searches fail (along the
#'   memory's direction, steepest descent and the newest pair's secant step
#'   \eqn{-g_i |s_i / y_i|}{-g_i |s_i / y_i|}, which badly scaled problems do not defeat) at a point where the model, and
#'   the newest pair's secants, predict less than that (without bounds,
#'   and within bounds with a gradient,
#'   where they do not, less than fn's rounding as fn shows it, where that
#'   is larger: twice the change of fn at `par` moved by 8 units in the
#'   last place of each coordinate, either way, beyond what the gradient
#'   accounts for, two calls; within bounds a coordinate that such a move
#'   would take out of the box stays; a sum of large terms that cancel rounds far
#'   worse than its value; a failed search that found no more than that
#'   below f has found nothing, and with a gradient neither has one that
#'   found no more than ten times the rounding level below f where that is
#'   a hundred times or more what the slope promised at its point: about
#'   its minimum a smooth `fn` falls by no more than its slope promises, and
#'   the rest is rounding; with `gr = NULL`,
#'   less than the differences' own error would, as seen by halving their
#'   steps, where that error is rounding, at most about the rounding level
#'   over the step, or truncation, falling fourfold as the steps halve:
#'   quotients that straddle a kink of fn are neither; within bounds,
#'   where every free component of the gradient is within its own error, the rounding of fn over the step a narrow box
#'   allows included, after one more search on the components that are
#'   not (which makes no floor where their error, at the shortest steps,
#'   is still truncation that hides a slope, as below); but not where a variable that binds would be freed by the
#'   gradient at steps a quarter as long, or by the one extrapolated from
#'   the two halvings, its component having changed by far more than f's
#'   rounding as the steps first halved, and then by less or again by far
#'   more: the steps are then a quarter as long from there on, down to a
#'   64th; with no more parameters than `m` this is asked at every failed
#'   search and stop with a variable that binds); or where the failed steepest-descent search saw nothing but
#'   rounding along its whole first step, or its trials rose above f ever
#'   more steeply per unit of the decrease the slope predicted (a curvature,
#'   by more than the rounding of fn could make it seem)
#'   and the shortest of them lies within the rounding level of the slope's
#'   reach, or, with a gradient, where the parabola through f, the slope and
#'   the shortest trial that rose by more than four times the rounding level
#'   has its minimum less than that below f, the rise from there to the next
#'   such trial growing at least as the 1.8th power of the step (a
#'   curvature, not a kink; the first trial can lie where fn is far from
#'   quadratic) (after one more search along
#'   steepest descent on the coordinates on which the newest secants still
#'   leave more than rounding to find, or that no pair has moved (where
#'   the failed searches had cleared the pairs, by the pairs they cleared),
#'   where those are not all of them, and where they are and the secants
#'   there show more than rounding, one in their relative sizes and, where
#'   that finds nothing, one along each of the five coordinates that lead
#'   the relative gradient alone: stiff coordinates that lead the gradient
#'   hide a soft one far from its minimum from the first, and one at its
#'   kink leads both; what they find beyond rounding is the next iterate).
#'   There is nothing left to find there, however tight `gtol` is. With
#'   `gr = NULL` (within bounds, with a `parscale`, or with no more
#'   parameters than `m` where pairs are stored; without bounds and with no
#'   more parameters than `m`, at a stop on the predicted decrease as
#'   well), none
#'   of these holds where a second halving of the difference steps changes
#'   the gradient by less than a quarter of what the first did and the
#'   gradient extrapolated from the halvings leaves more to find than
#'   rounding, or than the tests above accept (without bounds, by the
#'   model's measure and by the secants' both; within bounds, by the
#'   secants', beyond the error left in it: twice the second change, or
#'   twice that change's distance from a quarter of the first where that is
#'   less, plus rounding): the error is then truncation,
#'   the steps are too long for `fn` (a parscale far from the parameters'
#'   sizes, a parameter that fell far below its size at the start, as
#'   towards a minimum close to 0 where `fn` stops being defined, or
#'   steps set by the parameters' sizes far longer than the distance over
#'   which fn's curvature changes, as an intercept of raw covariates in
#'   the tens of thousands, whose step moves every linear predictor by
#'   hundreds); and
#'   without bounds, while a parameter far below its typical size is still
#'   stepped by the start's sizes, none holds where a failed search found
#'   more than rounding below f, which such steps are then taken to have
#'   caused. Without
#'   bounds a parameter far below its typical size is then stepped by its
#'   own size as well for the rest of the run (see Differences), or, where
#'   it already is (or, with no more parameters than `m`, none is far
#'   below its size), the steps are made a quarter as long; within bounds
#'   the steps are made a quarter as long, as where such steps lead the
#'   searches nowhere and no floor holds. Either way the iteration is taken
#'   again from the same point, and the steps are shortened at most three
#'   times; after that the run ends with code 2. Without bounds, where a
#'   search fails with no pairs to measure the differences' error by (at
#'   the start, or after a reset), it is judged component by component: a
#'   floor holds where every component is within twice the change that
#'   halving the steps brings, a second halving changes it by less than
#'   half as much (truncation), and the gradient extrapolated from the halvings
#'   is within what is left of the error (twice the distance of the second
#'   change from a quarter of the first, plus rounding): the error is then
#'   all there is, as for a fit started at its minimum with an intercept
#'   in the tens of thousands, stepped by its size, whose central
#'   differences are off by far more than its gradient. With `gr = NULL`, before
#'   a run ends with code 0 (without bounds, on the predicted decrease,
#'   on `gtol`, or where a step left fn unchanged), a
#'   parameter 64 times or more below its typical size that is still
#'   stepped by the start's sizes has its slope taken over its own size,
#'   and (within bounds) one held on a bound of 0, or with no more
#'   parameters than `m` on any bound, is looked into over
#'   steps 64 to \eqn{64^4}{64^4} times shorter than its difference step;
#'   where the slope changes the verdict (within bounds: differs by more
#'   than rounding, or fn falls into the box by more than the rounding
#'   level), the run goes on with it. With `gr = NULL`, a
#'   secant confirms nothing on a coordinate whose gradient change is within
#'   the rounding of fn (the larger of its values at the pair's two points)
#'   over its difference step: a step of a few units in the last place
#'   changes such a gradient by rounding alone. Within bounds, a floor
#'   that stands only on every free component of the gradient being
#'   within its own error ends no run with code 0 where a quotient changed
#'   sign as the steps were shortened twice, by far more than rounding,
#'   and the gradient extrapolated from those steps shows more decrease
#'   along the newest pair's secants than the tests accept.
#'   With no more than 10 parameters by differences, or 5 with a gradient
#'   (within bounds, all of them free), a failed search ends the run, on a
#'   floor or with code 2, only after Newton's method on what `fn` itself
#'   shows has had its say; by differences with no more than 5, so does a
#'   stop on the predicted decrease (not where f is small beside the
#'   decrease achieved, as near a minimum of value 0). `fn` is evaluated at \eqn{x \pm w_i}{x +- w_i}
#'   and \eqn{x + w_i + w_j}{x + w_i + w_j} along the model's principal
#'   directions \eqn{w_i}{w_i}, each as long as makes `fn` rise by about
#'   1000 times the rounding level along it, \eqn{2n + n(n - 1)/2}{2n +
#'   n(n - 1)/2} calls; the quadratic through those values gives the
#'   Newton step and the decrease it predicts, which neither the
#'   differences' error nor the model's curvatures enter (along the soft
#'   direction of a fit on raw covariates that error, set by the stiff
#'   directions' curvature, can hide a decrease far beyond the tests'
#'   bounds, and a model off by orders of magnitude there can predict less
#'   than rounding). Where a curvature
#'   `fn` shows is not within a tenth to ten times the one expected, the
#'   model is corrected by them and the measurement taken again along the
#'   corrected model's principal directions (from the singular value
#'   decomposition of its factor), up to eight times. Where the decrease
#'   it predicts is within the bound of
#'   the predicted decrease test (or the rounding level), the run ends
#'   with code 0; where it is more, the step, halved up to eight times
#'   where it does not descend or would leave the box (whose outside is
#'   never evaluated), is taken, and from there again, up to ten steps, the
#'   last point reached being the next iterate where no floor showed;
#'   where the measurement resolves nothing, or `fn` halfway out along a
#'   direction is not the quadratic measured (as across a kink) there and
#'   over steps that make it rise a thousand times as much (`fn` can
#'   round far beyond the rounding level's estimate), the floor, the
#'   failure or the stop stands.
#' * **`gtol`**, when the user sets it: the largest absolute component of the
#'   gradient of the scaled problem is at most `gtol` (with bounds, of the
#'   free variables: a variable at a bound with the gradient pushing outward
#'   has converged, and one near a bound has not until its own gradient
#'   component is small). Off by default, as `optim()`'s `pgtol`; exactly 0
#'   always stops.
#' * **`ftol`**, when the user sets it: an iteration reduced fn by at most
#'   `ftol * max(abs(f_old), abs(f_new), 1)`. Off by default: on
#'   ill-conditioned fits one slow iteration passes this test far from the
#'   minimum. (At 0 it stops only where a step left fn unchanged, which is
#'   the working-precision case; without bounds, only where the newest
#'   pairs' secants, as in the predicted decrease test, also leave at most a
#'   hundred times the rounding level to find: stiff coordinates that lead
#'   the direction can take a step that leaves fn unchanged while a soft
#'   one is still far from its minimum.)
#'
#' Setting `gtol` or `ftol` holds the run to that target: the predicted
#' decrease test is then off unless `dtol` is set as well.
#'
#' # Bounds
#' With finite `lower` or `upper` the method is a projected quasi-Newton
#' method (Bertsekas 1982; Kim, Sra and Dhillon 2010). At each iterate the
#' variables that are fixed (`lower == upper`) or at a bound with the
#' gradient pushing outward stay where they are; the others move along minus
#' the product over their own rows, from the stored pairs whose curvature on
#' those rows is positive (steepest descent where none is). The step is
#' found by backtracking along the projection \eqn{P(x + t d)}{P(x + t d)} onto the box,
#' with safeguarded quadratic interpolation, until the value decreases
#' strictly and by at least `c1` times the gradient's inner product with the
#' projected step; a steepest descent step whose first trial is taken while
#' the path is still steep (its slope below `c2` times the first) is
#' lengthened fourfold while fn keeps falling, so that a minimum far away in
#' the parameters' units is reached; so is a quasi-Newton step whose first
#' trial is taken where the path is as steep as at the start (the pair would
#' show no curvature and be left out, and a memory that no longer learns
#' repeats the same short steps). With no more parameters than `m`, a
#' quasi-Newton step whose first trial would cross two or more bounds that
#' lie farther from x than a difference step (\eqn{\epsilon^{1/3}}{eps^(1/3)}
#' times `max(abs(x), 1)`), of variables not at a bound, is first tried
#' only as far as the first of them, as in L-BFGS-B, so that the bounds are
#' met one at a time: along the soft direction of a fit on raw covariates
#' the step can be far longer than the box, and its projection put the run
#' in a corner, off the valley, from which the searches did not come back.
#' A search that fails along the
#' quasi-Newton direction is repeated along projected steepest descent with
#' the memory cleared. The stopping rules are those above, on the free
#' variables.
#'
#' `fn` and `gr` are never called outside `[lower, upper]`: trial points are
#' projected, differences are one-sided at a bound and kept inside the box
#' even where it is narrower than their steps (a fixed variable's gradient
#' component is 0 with `gr = NULL`, and its row and column of the Hessian
#' `NA`), and a `par` outside the box is projected into it with a warning,
#' as L-BFGS-B does. Without finite bounds the iteration is exactly the
#' unconstrained one.
#'
#' # Scaling, as in optim()
#' The iteration works on `par / parscale` and minimizes `fn / fnscale`; a
#' negative `fnscale` therefore maximizes. `gtol` applies to the gradient of
#' that scaled problem, as `optim()`'s `pgtol` does. The result is reported on
#' the user's scale: `par`, `value` (fn's own value), `gradient` (of `fn` with
#' respect to `par`) and `hessian`.
#'
#' # Gradients and Hessians by differences
#' With `gr = NULL` and no finite bounds, gradients are first taken by
#' forward differences, which cost `length(par)` calls of `fn` (the value at
#' the point is the line search's), with steps \eqn{\sqrt{\epsilon} \max(|x_i|, t_i)}{sqrt(eps) max(|x_i|, t_i)};
#' their error, estimated as rounding, \eqn{2 \epsilon |f| / h_i}{2 eps |f| / h_i}, plus
#' truncation, \eqn{h_i |y_i / s_i| / 2}{h_i |y_i / s_i| / 2} with the newest step's secant, is of
#' order \eqn{\sqrt{\epsilon}}{sqrt(eps)} times the scale of `fn` over the step. Once it
#' exceeds a hundredth of the gradient's length (Dennis and Schnabel 1983,
#' section 5.6), and wherever a line search fails or a stopping test would
#' hold, the run turns to central differences for good: every test that
#' ends a run, and the gradient in the result, are on central differences
#' (a run ended by `maxfeval`, `maxtime` or an interrupt keeps the gradient
#' it had). The line search takes the gradient only at points it can
#' accept. With bounds, or with `l1`, differences are central throughout.
#' Central differences:
#' on the scaled problem, coordinate \eqn{i}{i} is stepped by
#' \eqn{h_i = \epsilon^{1/3} \max(|x_i|, t_i)}{h_i = eps^(1/3) max(|x_i|, t_i)}, where the typical size
#' \eqn{t_i}{t_i} is 1, or, where no `parscale` is given, \eqn{|x_i|}{|x_i|} at the start where that
#' is below 1 and not 0,
#' either way, and the quotient divides by the distance between the two
#' points as stored. Where the box lets in one side only, the quotient is
#' one-sided, of second order where the box holds two steps (f at x, x + h
#' and x + 2h). A parameter 64 times or more below its typical size is
#' also stepped by \eqn{\epsilon^{1/3} |x_i|}{eps^(1/3) |x_i|} (at a bound always, elsewhere
#' where `parscale` is given, and elsewhere from where the stopping
#' rules found the longer steps' error to be truncation that hides a
#' descent, or where, about to stop with code 0, they found the slope over
#' the parameter's own size off the longer step's: see above), and that
#' slope is taken where the longer step's is off it by more than rounding
#' could be, or is not finite (where that rounding is
#' too large to tell, as where `fn` is large beside its change over the
#' parameter's size, a step half-way between the two on a log scale is
#' taken instead, on the same test): a function such as the
#' log-likelihood of a small rate changes on the parameter's own scale.
#' A central slope of exactly 0 for a parameter stepped by its start's size
#' (below 1), whose term then changed `fn` by less than its rounding, is
#' taken again with the step of a parameter of size 1 where the box holds
#' it, and that slope kept where, with the curvature there, it promises a
#' decrease above `fn`'s rounding: a location started near 0 beside a
#' large `fn` is not taken to be at its minimum.
#' Quotients over steps far longer than a well (or a bump) of `fn` do not
#' see it: a point on the side of a narrow well can show a slope of 0, as
#' a mixture's component shrunk onto one observation does. So wherever a
#' stopping rule would end a run with code 0, or the searches failed
#' (with bounds, failed along projected steepest descent), with `gr =
#' NULL` and a central quotient along which
#' \eqn{f(x + h_i e_i) + f(x - h_i e_i) - 2 f(x)}{f(x + h_i e_i) + f(x - h_i e_i) - 2 f(x)}
#' is beyond a ten-thousandth of the decrease achieved since the start
#' (and a hundred times the rounding level), `fn` is taken at half those
#' steps along the five coordinates where it is largest (two calls each):
#' a smooth `fn` changes about a quarter as much there, one with a kink at
#' x at most half as much. Where it changes by more than 0.6 times as
#' much, the steps are made a quarter as long for the rest of the run
#' (again while the gradient they give is still within `gtol`), and the
#' run goes on from the same point along steepest descent; at a 64th of
#' their length (counting the shortening for truncation, see Stopping
#' rules), it ends with code 2 and a message that says so. Without
#' bounds, where a search along the memory's direction fails and the
#' memory is cleared, the gradient at x is also taken at half and a
#' quarter of the steps (and `fn` at two points to measure its rounding
#' at x): where its error falls as truncation does, beyond what that
#' rounding explains, and the gradient extrapolated from the halvings
#' hides more than the stopping tests accept, the steps are made a
#' quarter as long for the rest of the run (down to a 64th), and the
#' search along steepest descent takes the gradient they give. Steps set
#' by coefficients in the tens of thousands (raw covariates) can move
#' every linear predictor by several units; in a flat valley their
#' truncation turns the gradient about, and the run would crawl.
#' Each central gradient costs about `2 * length(par)`
#' evaluations of `fn` (up to 6 for each parameter far below its typical
#' size); all are counted in `counts["function"]`. A parameter that starts at 0
#' but whose natural size is far below 1 needs `parscale` (or a start of
#' its own size). With `hessian = TRUE` the Hessian at the
#' solution is computed by central differences of the gradient with the same
#' steps (one-sided at a bound, with the curvature there measured between the
#' points where the differenced gradient is in effect taken), averaged with
#' its transpose, and returned on fn's scale with respect to `par`, as
#' `optim()` does; its evaluations are not counted. With `gr = NULL`, the
#' rounding of `fn` is measured along each parameter, as `fn` shows it
#' (the sixth difference of `fn` at seven points a 64th of the step apart,
#' or an eighth where `fn` changes by less than 16 units in its last place
#' over those; six more calls per parameter), never below twice a unit in
#' the last place of `fn`: a sum of many terms, or of terms that cancel,
#' rounds far worse than its value suggests. A
#' column whose curvature is below ten times the rounding of `fn` that the
#' gradients' steps leave in it, as where `fn` is large beside its change
#' over the parameter's size, is taken again with its steps and those of the
#' gradients 16 times as long, up to \eqn{16^8}{16^8} times; below a hundred
#' times that rounding, the longer steps' column is taken where it agrees
#' with the shorter's within ten times the shorter's rounding (where it does
#' not, its error is truncation). A curvature still below ten times its
#' rounding where the box leaves no room for longer steps is `NA`, its row
#' and column too, as for a fixed parameter. A parameter far below its
#' typical size is stepped by its own size, as its gradient is (with a
#' gradient, where that column is off the long step's by more than
#' rounding). Each column is then taken again over half its steps (with
#' `gr = NULL`, the gradients' steps halved too), and where the two differ by
#' more than their rounding (ten times it with `gr = NULL`), the column is
#' extrapolated from both (Richardson), which removes the truncation error,
#' of the order of the step squared for central quotients and of the step
#' for one-sided ones: steps set by a parameter's size can be long beside the
#' distance over which the curvature changes (an intercept of covariates far
#' from 0, a hundred or more times its slopes' sizes; a coefficient of
#' \eqn{10^5}{1e5} whose standard error is 0.1), and the quotients over
#' them off by per cents. Where the diagonal entry still changes by more
#' than \eqn{10^{-5}}{1e-5} of itself (\eqn{10^{-4}}{1e-4} with `gr = NULL`),
#' the steps are halved again, up to ten times, as long as that change
#' shrinks (with a gradient, or grows by less than twice in the same
#' direction while it is a tenth of the entry or more: steps still far too
#' long), and the last two columns are combined. With a gradient, the
#' Hessian thus costs `4 * length(par)` calls of `gr`, twice `optim()`'s,
#' and two more for each further halving of a column.
#'
#' # L1 penalties
#' With `control$l1`, `lbfgs_minimize()` minimizes `fn(par) + sum(l1 *
#' abs(par))`, `fn` and `gr` being the smooth part alone (with `fnscale < 0`,
#' it maximizes `fn(par) - sum(l1 * abs(par))`: the penalty, in `fn`'s units
#' and on `par`'s own scale whatever `parscale` is, always pulls towards 0).
#' A penalty of 0 leaves its parameter unpenalized, as an intercept should
#' be; `l1` all 0 is the smooth problem, solved as without it. The method is
#' the orthant-wise limited-memory quasi-Newton method of Andrew and Gao
#' (2007): the gradient is replaced by the pseudo-gradient, the one-sided
#' derivative of the penalized function that points downhill (0 at a
#' parameter at 0 with \eqn{|g_i| \le l1_i}{|g_i| <= l1_i}); each step keeps
#' to one orthant, that of `par` and, for a parameter at 0, the side its
#' pseudo-gradient points to; the direction is minus the product on the
#' pseudo-gradient, with the components that point out of that orthant set
#' to 0. Unlike the paper, the product is taken over the parameters that are
#' not held at 0 (those at 0 with a pseudo-gradient of 0, held by the kink
#' as a bound holds a parameter): the pairs' rows of the others are left
#' out, as L-BFGS-B leaves out those of the variables at their bounds, which
#' on a sparse fit of 10,000 features saves two thirds of the evaluations;
#' the backtracking search of the bounded iteration runs along the
#' projection onto the orthant, which sets a parameter that would cross 0 to
#' exactly 0; the pairs come from the gradient of the smooth part. The
#' stopping rules are those above with the pseudo-gradient in place of the
#' gradient (and the decrease predicted by the product on all of it; in the
#' secant test, a parameter at 0 that the newest pair did not move, or one
#' that no stored pair moved, takes the curvature `1 / gamma` of the
#' initial matrix), so
#' that convergence 0 means the optimality conditions of the penalized
#' problem, \eqn{|g_i| \le l1_i}{|g_i| <= l1_i} where `par[i]` is 0 and
#' \eqn{g_i + l1_i \mathrm{sign}(par_i) = 0}{g_i + l1_i sign(par_i) = 0} elsewhere, hold to the rules' tolerance;
#' `gtol` holds the largest absolute pseudo-gradient component of the
#' scaled problem to a stated bound. At such a stop, a parameter still off 0
#' whose minimum along its own coordinate lies at 0 (its pseudo-gradient
#' points to 0, the newest secant's step along it would cross 0, and the
#' smooth slope extrapolated to 0 is within its penalty), as steps too
#' short to reach 0 can leave one, is set to 0, where the penalized value
#' there is no more than a few units in its last place higher (one call of
#' `fn`, and one of the gradient where taken). Where the decrease the model predicts
#' is within ten times the rounding level of the penalized value, so that
#' its values can no longer judge a step, the step along the memory is
#' judged by its slope instead (the approximate Wolfe conditions of Hager
#' and Zhang 2005: the penalized value at most the rounding level above, and
#' the slope at the step's end between `c2` and -0.8 times the slope at its
#' start), so that a `gtol` beyond what the values resolve can still be
#' reached. With `gr = NULL`, differences are of the smooth part. `l1`
#' together with finite bounds is refused.
#'
#' # Watching and ending a run
#' `control$callback` is called after every iteration with one list:
#' `iteration`, `par`, `value` and `gradient` on the user's scale (as the
#' result reports them), the `step` length taken and `evaluations`, the
#' counts so far as in `counts`. Returning `TRUE` ends the run with
#' convergence code 6 at that iterate; anything else lets it go on. An
#' error in the callback reaches the caller as a call of `callback(info)`.
#' This is the place to record `par` or the gradient at each iteration, which
#' the trace does not keep.
#'
#' `control$maxfeval` limits the calls of `fn`, those of the differences
#' included: `fn` is called at most that often (the start's value and
#' gradient are always computed: with `gr = NULL` and no bounds, where the
#' forward differences give a gradient of 0 there, the central ones as
#' well), and the run ends with code 4. `control$maxtime`
#' limits the wall time in seconds, from the call of `lbfgs_minimize()`: no
#' call of `fn` starts later, and the run ends with code 5. Either limit can
#' end a run in the middle of a line search; the result is then the last
#' iterate (the best point at which both the value and the gradient are
#' known) and `counts` includes the calls the unfinished search spent. The
#' evaluations of `hessian = TRUE` are not limited.
#'
#' In an interactive session, a user interrupt (Ctrl-C, Esc) during the
#' iteration returns the result so far with convergence code 7 and the
#' message "interrupted", with a warning and without the Hessian, so that `fit
#' <- lbfgs_minimize(...)` keeps it. Only the first interrupt of a top-level
#' call is taken so: a second one before that call is over (in the next fit
#' of a loop, in a fit that contains this one, or while the result is being
#' put together) behaves as R always does, and so does an interrupt while
#' the start is evaluated or the Hessian computed, and any interrupt outside
#' interactive use.
#'
#' # The memory, and warm starts
#' The result's `memory` is the quasi-Newton model the run ended with: the
#' stored pairs `S` and `Y` (steps and gradient differences, as n x k
#' matrices, oldest first) and `gamma`, on the scale the iteration worked in,
#' that is of `par / parscale` and `fn / fnscale`. [lbfgs_inverse_hessian()]
#' applies it on the user's scale. Where the run cleared its memory and
#' stored no pair after that, `memory` holds the pairs it cleared.
#'
#' `control$memory = fit$memory` starts a run from an earlier run's memory:
#' its first step is along that model instead of steepest descent, and its
#' newest `m` pairs are kept. The memory must come from a run with the same
#' number of parameters, `parscale` and `fnscale`. Where `par` is the earlier
#' run's `par`, bit for bit, the run takes up that run's point on the working
#' scale (which `par / parscale` need not give back exactly); where `fn`
#' also has the earlier run's final value there, bit for bit, the run
#' resumes that run: it takes up the value the decrease achieved is counted
#' from and the typical sizes of the difference steps as well, all kept in
#' the memory. With the same `fn`, `gr`, bounds and other settings, a run
#' stopped by `maxit` and resumed so takes the same steps, bit for bit, as
#' one run without the stop. Elsewhere (the solution of a related problem,
#' as along a path of penalties, where `fn` has another value), only the
#' pairs and `gamma` are used.
#'
#' @param par Numeric starting point: a plain numeric vector of finite
#'   numbers, names kept; data under a class (an `I()`, a `ts`) is refused,
#'   and `unclass()` makes it plain.
#' @param fn Function to minimize: called as `fn(x, ...)`, returns one number.
#' @param gr Its gradient: called as `gr(x, ...)`, returns a numeric vector of
#'   the length of `par`; `NULL` for differences of `fn`.
#' @param ... Further arguments passed to `fn` and `gr`, and nowhere else.
#'   As with `optim()`, names that match `lower`, `upper`, `control` or
#'   `hessian` exactly, or begin `par`, `fn` or `gr` (such as `p`, `f` or
#'   `g`), are taken by `lbfgs_minimize()` itself.
#' @param lower,upper Bounds on the variables, recycled to the length of
#'   `par`: numbers, `-Inf` and `Inf` for none, never `NA`; `lower` must not
#'   exceed `upper`, and `lower == upper` fixes a variable.
#' @param control A list of settings, each named:
#'   * `m`: the number of correction pairs kept, a whole number of at least
#'     1 (default 5; optim's `lmm`);
#'   * `maxit`: the iteration limit, a finite whole number (default 1000);
#'   * `dtol`: the predicted-decrease test, relative to `|f|` and to the
#'     decrease achieved (default 1e-12; 0 turns it off, together with the
#'     working-precision test between steps; off by default when `gtol` or
#'     `ftol` is set);
#'   * `gtol`: stop when the largest absolute component of the gradient (of
#'     the free variables, with bounds) is at most this (default 0);
#'   * `ftol`: stop when an iteration reduces `fn` by at most
#'     `ftol * max(abs(f_old), abs(f_new), 1)` (default 0; optim's `factr`
#'     for `"L-BFGS-B"` is `ftol / .Machine$double.eps`);
#'   * `trace`: 0 (or `FALSE`) for silence, 1 (or `TRUE`) for a line each
#'     iteration;
#'   * `fnscale`: a non-zero number that `fn` is divided by (default 1; a
#'     negative one maximizes);
#'   * `parscale`: positive scales of the parameters, one or `length(par)`
#'     numbers (default 1);
#'   * `c1`, `c2`: the sufficient-decrease and curvature constants of the
#'     strong Wolfe conditions (defaults 1e-4 and 0.9);
#'   * `max_ls`: the trial points one line search may spend, a finite whole
#'     number of at least 1 (default 20);
#'   * `maxfeval`: the calls of `fn` a run may make, differences included, a
#'     whole number of at least 1 or `Inf` (the default);
#'   * `maxtime`: the seconds of wall time a run may take, or `Inf` (the
#'     default);
#'   * `callback`: a function called after every iteration, or `NULL` (the
#'     default); see "Watching and ending a run";
#'   * `memory`: the `memory` of an earlier result, to start from (default
#'     `NULL`); see "The memory, and warm starts";
#'   * `l1`: L1 penalties, one non-negative finite number or one per
#'     parameter (default `NULL`, none); see "L1 penalties".
#'
#'   Every other limit must be finite, so that every run ends.
#' @param hessian Whether to return the Hessian at the solution.
#' @return An object of class `kovrin_lbfgs`: a list with
#'   * `par`: the best point, with the names of `par`;
#'   * `value`: `fn` there, a plain number; with `l1`, the penalized value
#'     `fn(par) + sum(l1 * abs(par))` (less the penalty when `fnscale < 0`),
#'     with `smooth_value`, `fn` alone, `penalty`, `sum(l1 * abs(par))`, and
#'     `nonzero`, the number of parameters that are not 0;
#'   * `gradient`: the gradient of `fn` there (of the smooth part alone,
#'     with `l1`), with the names of `par`;
#'   * `optimality`: the largest absolute component, on the scale of `par`
#'     and `fn`, of what the gradient test is taken on: the gradient; within
#'     bounds, the gradient of the free variables (a variable at a bound
#'     with the gradient pushing outward, or fixed, counts as 0); with `l1`,
#'     the pseudo-gradient. `print()` shows it;
#'   * `counts`: evaluations of `fn` (those of the differences included) and
#'     of the gradient;
#'   * `iterations`: steps taken;
#'   * `convergence`: 0, one of the stopping rules above held; 1, the
#'     iteration limit `maxit` was reached; 2, the line search failed along
#'     steepest descent (no step with sufficient decrease, or none meeting
#'     the strong Wolfe conditions, as the message says) where the model
#'     still predicted a decrease, which usually means that `fn` is not
#'     smooth there, `gr` is not its gradient, or the problem is scaled
#'     beyond what differences or double precision resolve (by
#'     differences, also where `fn` changes at `par` over far less than
#'     their shortest steps: see Gradients and Hessians by differences); 3, the gradient
#'     at `par` is not finite; 4, the evaluation limit `maxfeval` was
#'     reached; 5, the time limit `maxtime` was reached; 6, the callback
#'     asked to stop; 7, the run was interrupted;
#'   * `message`: which of these happened, in words;
#'   * `skipped`: pairs left out for their curvature; `resets`: times the
#'     memory was cleared;
#'   * `hessian`: with `hessian = TRUE`, the Hessian of `fn` at `par` (`NA`
#'     in the row and column of a fixed parameter, or of one whose box is
#'     too narrow to resolve its curvature); with
#'     `l1`, of the smooth part, with `NA` in the rows and columns of the
#'     penalized parameters at 0;
#'   * `trace`: a data frame with a row for each iteration (row 1 is the
#'     start): `iteration`, `value` (of `fn`, penalized with `l1`),
#'     `grad_norm` (the largest absolute component of the gradient of the
#'     scaled problem, of the free variables with bounds, of the
#'     pseudo-gradient with `l1`: the quantity `gtol` is tested on), `step`, and
#'     `fn_evals` and `gr_evals` so far;
#'   * `memory`: the final memory, of class `kovrin_memory`: `S`, `Y` and
#'     `gamma` (see above), with what a resumed run needs: `parscale` (one
#'     1 where it is all ones), `fnscale`, `par`, `x` and `value` (the
#'     final point and value on the working scale), `previous_value` (the
#'     value before the last step),
#'     `start_value` (the value, on the working scale, the decrease achieved
#'     is counted from), `first_value` (the value at the first iterate of
#'     the run or of the runs it resumed, NA where there was none),
#'     `typical` (the typical sizes of the difference steps; one 1 where
#'     they are all 1 in a run with a gradient and without bounds), `forward`
#'     (whether the differences were still forward),
#'     `step_factor` (the factor the run had shortened the differences'
#'     steps by, 1 where it had not), `sized` (whether a parameter far
#'     below its typical size was also stepped by its own size, as it is
#'     under a `parscale`), `iterations` (those of the run and
#'     of the runs it resumed, which decide when the model looks for a
#'     diagonal initial matrix), `diagonal` (whether the final model has
#'     one; see "Bad scaling"), with `gr = NULL`, `Y_secant` (`Y` with the
#'     components that the differences' rounding could account for set to
#'     0, which the stopping tests' secants take), `difference_steps` (the
#'     steps of the last gradient by central differences, and the shorter of
#'     them and the ones before, over which the next pair's rounding is
#'     judged) and, where the run ended
#'     before taking a step that a search on coordinates the secants could
#'     not vouch for had found (see "Stopping rules"), `pending`, that step
#'     (its `x`, `f`, `g` and `t`), which a run that resumes it takes first;
#'     `reset`, TRUE where the run had cleared its pairs after storing the
#'     last of them (they are still given, for a related problem; a run that
#'     resumes this one goes on without them, as this one would have);
#'     `newton_H`, with no more than 10 parameters by differences or 5 with
#'     a gradient, where
#'     the run had measured a Newton step with `fn` (see "Stopping rules"),
#'     the inverse Hessian the last one measured, on the working scale,
#'     from which a run that resumes it starts its next one;
#'     `cleared_Y`, where the run had cleared its pairs and stored fewer
#'     than `length(par)` since (with no more parameters than `m`), the
#'     gradient changes of the last `m` pairs it cleared (at that reset and
#'     those before it), which the probe along what
#'     the pairs leave out counts as explored (see "Stopping rules"), as a
#'     run that resumes this one does;
#'     within bounds, `steepest`, TRUE where the run's next step from its
#'     last iterate was to be along steepest descent although it had
#'     pairs (as after slopes taken again there; see "Stopping rules"),
#'     which a run that resumes it takes first;
#'     with `gr = NULL`, where the run was stopped by `maxit` or the
#'     callback, `gradient`, the gradient by differences it went on with
#'     at its last iterate, which a run that resumes it starts from (a new
#'     one there need not give it back: where central differences were not
#'     finite there, as where `fn` is not defined a step away, the run went
#'     on with the forward ones it had), and, where that gradient is by
#'     central differences, `gradient_sums`, the sums
#'     \eqn{f(x + h_i e_i) + f(x - h_i e_i)}{f(x + h_i e_i) + f(x - h_i e_i)} of its quotients (`NA` for a
#'     one-sided one), which the test for wells narrower than the steps
#'     takes (see Gradients and Hessians by differences).
#'
#' Errors: `fn` must return one finite number at `par`, and later one number
#' (a missing or infinite value shortens the step); `gr` must return a
#' numeric vector of the length of `par`. Anything else is an error naming
#' the function, what it returned and what was expected. An error raised by
#' `fn` or `gr` themselves reaches the caller as it was raised, shown as a
#' call of `fn` or `gr`.
#' @seealso [lbfgs_product()] for the product alone;
#'   [lbfgs_inverse_hessian()] to apply the final memory; [stats::optim()].
#' @references Nocedal, J. and Wright, S. J. (2006). *Numerical
#'   Optimization*, 2nd ed., Algorithms 3.5, 3.6 and 7.5. Springer.
#'
#'   Andrew, G. and Gao, J. (2007). Scalable training of L1-regularized
#'   log-linear models. *Proceedings of the 24th International Conference on
#'   Machine Learning*, 33–40.
#'
#'   Dennis, J. E. and Schnabel, R. B. (1983). *Numerical Methods for
#'   Unconstrained Optimization and Nonlinear Equations*, section 5.6.
#'   Prentice-Hall.
#'
#'   Hager, W. W. and Zhang, H. (2005). A new conjugate gradient method with
#'   guaranteed descent and an efficient line search. *SIAM Journal on
#'   Optimization*, 16(1), 170–192.
#'
#'   Bertsekas, D. P. (1982). Projected Newton methods for optimization
#'   problems with simple constraints. *SIAM Journal on Control and
#'   Optimization*, 20(2), 221–246.
#'
#'   Kim, D., Sra, S. and Dhillon, I. S. (2010). Tackling box-constrained
#'   optimization via a new projected quasi-Newton approach. *SIAM Journal on
#'   Scientific Computing*, 32(6), 3548–3563.
#' @export
#' @examples
#' rosenbrock <- function(x) {
#'   i <- seq(1, length(x), by = 2)
#'   sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2)
#' }
#' rosenbrock_gr <- function(x) {
#'   i <- seq(1, length(x), by = 2)
#'   g <- numeric(length(x))
#'   g[i] <- -400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i])
#'   g[i + 1] <- 200 * (x[i + 1] - x[i]^2)
#'   g
#' }
#' fit <- lbfgs_minimize(rep(c(-1.2, 1), 50), rosenbrock, rosenbrock_gr)
#' fit
#' plot(fit)
#'
#' # Without a gradient, and with the Hessian at the solution
#' lbfgs_minimize(c(-1.2, 1), rosenbrock, hessian = TRUE)$hessian
#'
#' # Within bounds: the minimum of the Rosenbrock function in [-2, 0.5]^2
#' lbfgs_minimize(c(-1.2, 0.3), rosenbrock, rosenbrock_gr, lower = -2, upper = 0.5)$par
#'
#' # Held to a stated gradient target, with 10 pairs
#' lbfgs_minimize(c(-1.2, 1), rosenbrock, rosenbrock_gr,
#'                control = list(gtol = 1e-8, m = 10))$message
#'
#' # Stopped by a callback, then resumed from the result and its memory
#' stop_below <- function(info) info$value < 1
#' part <- lbfgs_minimize(rep(c(-1.2, 1), 5), rosenbrock, rosenbrock_gr,
#'                        control = list(callback = stop_below))
#' part$message
#' rest <- lbfgs_minimize(part$par, rosenbrock, rosenbrock_gr,
#'                        control = list(memory = part$memory))
#' c(part$iterations, rest$iterations, rest$value)
#'
#' # A lasso: least squares with an L1 penalty on all but the intercept
#' set.seed(1)
#' X <- cbind(1, matrix(rnorm(500), 50))
#' y <- drop(X %*% c(1, 2, -1, rep(0, 8))) + rnorm(50)
#' rss <- function(b) sum((y - X %*% b)^2) / 2
#' rss_gr <- function(b) -drop(crossprod(X, y - X %*% b))
#' lasso <- lbfgs_minimize(numeric(11), rss, rss_gr, control = list(l1 = c(0, rep(20, 10))))
#' lasso
#' round(lasso$par, 3)
#'
#' # Maximizing a log-likelihood: fnscale = -1
#' x <- c(2.1, 3.4, 1.9, 5.6, 4.2)
#' loglik <- function(p) sum(dnorm(x, p[1], exp(p[2]), log = TRUE))
#' lbfgs_minimize(c(mean = 0, log_sd = 0), loglik, control = list(fnscale = -1))$par
lbfgs_minimize <- function(par, fn, gr = NULL, ..., lower = -Inf, upper = Inf,
                           control = list(), hessian = FALSE) {
  if (!is.numeric(par) || is.object(par) || length(par) == 0) {
    stop(sprintf("'par' must be a non-empty numeric vector, not %s", describe(par)),
         call. = FALSE)
  }
  bad <- which(!is.finite(par))
  if (length(bad)) {
    stop(sprintf("'par' must hold finite numbers, but is %s at index %d",
                 format(par[[bad[1]]]), bad[1]), call. = FALSE)
  }
  if (!is.function(fn)) stop("'fn' must be a function", call. = FALSE)
  if (!is.null(gr) && !is.function(gr)) {
    stop("'gr' must be a function or NULL", call. = FALSE)
  }
  if (!isTRUE(hessian) && !isFALSE(hessian)) {
    stop("'hessian' must be TRUE or FALSE", call. = FALSE)
  }
  n <- length(par)
  box <- check_bounds(lower, upper, n)
  ctrl <- lbfgs_control(control, n)
  parscale <- ctrl$parscale
  fnscale <- ctrl$fnscale
  memory <- ctrl$memory
  if (!is.null(memory)) memory <- check_memory(memory, n, parscale, fnscale)
  bounded <- any(is.finite(box$lower)) || any(is.finite(box$upper))
  differences <- is.null(gr)
  # Without bounds the box is one -Inf and one Inf, and the typical sizes
  # (below) one 1 where they are all 1: at large n, vectors of them would be
  # among the largest things a run keeps. Differences and the Hessian take
  # them coordinate by coordinate.
  if (!bounded) box <- list(lower = -Inf, upper = Inf)
  full <- function(v) if (length(v) == n) v else rep_len(v, n)
  # The penalty on the working scale: l1 |par| / |fnscale| = l1 parscale
  # |x| / |fnscale|, so that it always pulls towards 0, also in a
  # maximization.
  lambda <- NULL
  if (!is.null(ctrl$l1) && any(ctrl$l1 > 0)) {
    if (bounded) {
      stop("'control$l1' cannot be combined with finite 'lower' or 'upper'", call. = FALSE)
    }
    lambda <- ctrl$l1 * parscale / abs(fnscale)
  }
  start <- as.double(par)
  if (bounded) start <- project_start(start, box$lower, box$upper)
  x <- start / parscale
  # From the memory's own final par, the run takes up that run's point on
  # the working scale, which par / parscale need not give back exactly.
  at_memory_par <- !is.null(memory) && identical(start, memory$par)
  if (at_memory_par) x <- memory$x
  names(x) <- names(par)
  # The user's `...` goes to fn and gr from here, as optim() passes it, and
  # nowhere else: no internal argument can take one of its entries.
  fn_par <- fn
  gr_par <- gr
  if (...length() > 0L) {
    fn_par <- function(par) fn(par, ...)
    if (!is.null(gr)) gr_par <- function(par) gr(par, ...)
  }
  watch <- run_watch(ctrl$maxfeval, ctrl$maxtime, interactive() && !interrupts$taken)
  if (!is.null(watch)) fn_par <- watched_fn(fn_par, watch)
  # The scales the user gave are the parameters' typical sizes; without
  # them, the start's.
  typical <- if (any(parscale != 1)) rep_len(1, n) else typical_sizes(x)
  if (!bounded && !differences && all(typical == 1)) typical <- 1
  objective_for <- function(typical) {
    if (!differences) return(scaled_objective(fn_par, gr_par, n, parscale, fnscale, box$lower,
                                              box$upper, typical))
    scaled_objective(fn_par, gr_par, n, parscale, fnscale, full(box$lower), full(box$upper),
                     full(typical))
  }
  objective <- objective_for(typical)
  if (bounded) x <- pmin(pmax(x, objective$lower), objective$upper)
  f0 <- start_value(objective$f, x, fnscale)
  # The value the run minimizes, penalty included.
  f0_run <- if (is.null(lambda)) f0 else f0 + sum(lambda * abs(x))
  # Where fn also has the value there that the memory's run ended with, the
  # run resumes that run: the decrease achieved counts from that run's
  # start and differences step by its typical sizes, so that it goes on as
  # that run would have. Elsewhere (a related problem at the same point)
  # only the pairs are taken.
  f_start <- f0_run
  f_before <- f_first <- NA_real_
  resumed <- at_memory_par && identical(f0_run, memory$value)
  # A step the memory's run had found but not taken, and whether it had
  # just cleared its pairs, belong to that run.
  if (!resumed && !is.null(memory)) {
    memory$pending <- memory$reset <- memory$steepest <- memory$cleared_Y <- NULL
    memory$newton_H <- NULL
  }
  if (resumed) {
    f_start <- memory$start_value
    if (is.double(memory$previous_value)) f_before <- memory$previous_value
    first <- memory$first_value
    if (is.double(first) && length(first) == 1L && !is.nan(first)) f_first <- first
    kept_typical <- memory$typical
    if (!identical(typical, kept_typical) && is.double(kept_typical) &&
        length(kept_typical) %in% c(1L, n) && all(is.finite(kept_typical) & kept_typical > 0)) {
      typical <- if (!bounded && !differences) kept_typical else full(kept_typical)
      objective <- objective_for(typical)
    }
    kept_typical <- NULL
  }
  # The model looks for a diagonal initial matrix from iteration
  # diagonal_after of the run and of the runs it resumes, and a resumed run
  # goes on with the one its run had.
  earlier <- 0
  if (resumed && is.numeric(memory$iterations) && length(memory$iterations) == 1L &&
      isTRUE(memory$iterations >= 0)) {
    earlier <- memory$iterations
  }
  ctrl$diagonal_from <- diagonal_after - earlier
  ctrl$diagonal <- resumed && isTRUE(memory$diagonal)
  gr_run <- objective$g
  if (!is.null(watch)) gr_run <- watched_gr(gr_run, watch, objective$differences)
  # Without bounds or penalties, gradients by differences start forward (n
  # calls of fn) and turn central (2n) near the minimum; a resumed run goes
  # on with those its earlier run ended with.
  if (objective$differences && !bounded && is.null(lambda)) {
    objective$calls$forward <- if (resumed) isTRUE(memory$forward) else TRUE
  }
  # and with the differences' steps as short as that run had made them
  factor <- memory$step_factor
  if (resumed && is.double(factor) && length(factor) == 1L && isTRUE(factor > 0 && factor <= 1)) {
    objective$calls$step_factor <- factor
  }
  if (resumed && isTRUE(memory$sized)) objective$calls$sized <- TRUE
  # and with the steps of its last gradients, which the rounding of its
  # next pair is judged over; the gradient it goes on with is its own, not
  # taken again
  steps <- memory$difference_steps
  if (resumed && objective$differences && is.list(steps) &&
      all(vapply(steps[c("steps", "last")], function(h) {
        is.double(h) && length(h) == n && all(is.finite(h) & h > 0)
      }, TRUE))) {
    objective$calls$steps <- steps$steps
    objective$calls$last_steps <- steps$last
  }
  steps <- NULL

  # Back to the user's scale, in one place.
  par_names <- names(par)
  # Where the scales are 1, par and the gradient are the run's own vectors,
  # not copies.
  scaled <- fnscale != 1 || any(parscale != 1)
  to_user <- function(x, f, g) {
    p <- objective$user_scale(x)
    gradient <- if (scaled) g * fnscale / parscale else g
    if (!is.null(par_names)) names(p) <- names(gradient) <- par_names
    list(par = p, value = f * fnscale, gradient = gradient)
  }
  notify <- if (!is.null(ctrl$callback)) callback_notice(ctrl$callback, to_user)

  # The start goes to the iteration in an environment that it empties, so
  # that at large n the run holds no copy of it once it has moved on.
  start_point <- new.env(parent = emptyenv())
  start_point$x <- x
  g_on <- if (resumed && objective$differences) memory$gradient
  start_point$g <- if (is.double(g_on) && length(g_on) == n && all(is.finite(g_on))) {
    # with the sums of f its quotients took, as the run had them at x
    sums <- memory$gradient_sums
    if (is.double(sums) && length(sums) == n) {
      objective$calls$sums <- sums
      objective$calls$sums_at <- x
    }
    g_on
  } else {
    start_gradient(gr_run, x, n)
  }
  g_on <- NULL
  x <- start <- NULL
  run <- if (!is.null(lambda)) {
    lbfgs_iterate_l1(objective$f, gr_run, start_point, f0, lambda, ctrl, objective$calls, memory,
                     f_start, watch, notify, f_before, f_first)
  } else if (bounded) {
    lbfgs_iterate_box(objective$f, gr_run, start_point, f0, ctrl, objective$calls,
                      objective$lower, objective$upper, memory, f_start, watch, notify,
                      objective$differences, f_before, f_first)
  } else {
    lbfgs_iterate(objective$f, gr_run, start_point, f0, ctrl, objective$calls,
                  objective$differences, memory, f_start, watch, notify, f_before, f_first)
  }
  step_factor <- objective$calls$step_factor
  sized <- isTRUE(objective$calls$sized)
  if (run$code %in% stop_codes[c("maxfeval", "maxtime", "interrupted")]) {
    # Ended in the middle of a search: the calls it spent count.
    run$counts[] <- as.integer(c(watch$fn_calls, watch$gr_calls))
  }

  result <- to_user(run$x, run$f, run$g)
  # Rescaled only where needed: $<- on a data frame costs more than a short
  # run's iterations.
  if (fnscale != 1) run$trace$value <- run$trace$value * fnscale
  fit <- list(
    par = result$par, value = result$value, gradient = result$gradient, counts = run$counts,
    iterations = run$iterations, convergence = run$code, message = run$message,
    skipped = run$skipped, resets = run$resets
  )
  # What the gradient test is taken on, back on the user's scale: the
  # gradient of the free variables within bounds, the pseudo-gradient with
  # an L1 penalty.
  tested <- run$g
  if (!is.null(lambda)) {
    tested <- pseudo_gradient(run$x, run$g, lambda)
  } else if (bounded) {
    fixed <- objective$lower == objective$upper
    tested[binding_set(run$x, run$g, objective$lower, objective$upper, fixed)] <- 0
  }
  fit$optimality <- max(abs(if (scaled) tested * fnscale / parscale else tested))
  tested <- NULL
  hessian_lower <- full(objective$lower)
  hessian_upper <- full(objective$upper)
  if (!is.null(lambda)) {
    fit$smooth_value <- run$f_smooth * fnscale
    fit$penalty <- sum(ctrl$l1 * abs(result$par))
    fit$nonzero <- sum(result$par != 0)
    # The smooth part's Hessian at the parameters the penalty left non-zero:
    # those at 0 are held there, as fixed variables are.
    held <- lambda > 0 & run$x == 0
    hessian_lower[held] <- hessian_upper[held] <- 0
  }
  # The steps of the run's last gradients by differences, which a run that
  # resumes it judges its first pair's rounding over: taken before the
  # Hessian's gradients, which have steps of their own.
  run_steps <- if (objective$differences && !is.null(objective$calls$last_steps)) {
    list(steps = objective$calls$steps, last = objective$calls$last_steps)
  }
  # and, where the run goes on with the gradient at its last iterate, the
  # sums of f that gradient's quotients took
  gradient_sums <- if (!is.null(run$g_on) && identical(objective$calls$sums_at, run$x)) {
    objective$calls$sums
  }
  interrupted <- run$code == stop_codes[["interrupted"]]
  if (hessian && !interrupted) {
    f_smooth <- if (is.null(run$f_smooth)) run$f else run$f_smooth
    # On the differences' own steps, whatever the run shortened them to.
    calls <- objective$calls
    calls$step_factor <- 1
    calls$resolve <- FALSE
    f_rounding <- if (objective$differences) {
      measured_noise(objective$f, run$x, f_smooth, difference_steps(run$x, typical),
                     hessian_lower, hessian_upper)
    }
    H <- difference_hessian(objective$g, run$x, run$g, hessian_lower, hessian_upper,
                            typical, objective$differences, f_smooth,
                            function() calls$offset, isTRUE(calls$scale_par),
                            if (is.null(f_rounding)) NA_real_ else f_rounding) * fnscale
    if (any(parscale != 1)) H <- H / outer(full(parscale), full(parscale))
    if (!is.null(names(par))) dimnames(H) <- list(names(par), names(par))
    fit$hessian <- H
  }
  fit$trace <- run$trace
  kept <- c(run$memory, list(parscale = parscale, fnscale = fnscale, par = unname(result$par),
                              x = unname(run$x), value = run$f, previous_value = run$f_old,
                              start_value = f_start, first_value = run$f_first,
                              typical = typical,
                              forward = isTRUE(run$forward), step_factor = step_factor,
                              sized = sized,
                              iterations = earlier + run$iterations,
                              diagonal = isTRUE(run$diagonal)))
  if (!is.null(run$pending)) kept$pending <- run$pending
  if (!is.null(run$newton_H)) kept$newton_H <- run$newton_H
  if (isTRUE(run$reset)) kept$reset <- TRUE
  if (!is.null(run$cleared_Y)) kept$cleared_Y <- run$cleared_Y
  if (isTRUE(run$steepest)) kept$steepest <- TRUE
  if (!is.null(run$g_on)) kept$gradient <- run$g_on
  if (!is.null(gradient_sums)) kept$gradient_sums <- gradient_sums
  if (!is.null(run_steps)) kept$difference_steps <- run_steps
  class(kept) <- "kovrin_memory"
  fit$memory <- kept
  class(fit) <- "kovrin_lbfgs"
  if (interrupted) {
    warning(sprintf("interrupted after %d iterations: the result so far is returned%s",
                    run$iterations, if (hessian) ", without the Hessian" else ""),
            call. = FALSE)
  }
  fit
}
