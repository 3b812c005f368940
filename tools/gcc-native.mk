# GCC with everything that may contract: the results must not change.
CXX17 = g++
CXX17FLAGS = -O3 -march=native -ffp-contract=fast
