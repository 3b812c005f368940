# GCC's address and undefined-behaviour sanitizers; every report is fatal.
CXX17 = g++
CXX17FLAGS = -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
LDFLAGS = -fsanitize=address,undefined
