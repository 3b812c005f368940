# clang contracts within a statement by default; the results must not change.
CXX17 = clang++
CXX17FLAGS = -O3 -march=native -ffp-contract=on
