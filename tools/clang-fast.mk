# clang's -ffp-contract=fast disregards every contraction pragma; the sources
# guard each product against it, and the results must not change.
CXX17 = clang++
CXX17FLAGS = -O3 -march=native -ffp-contract=fast
