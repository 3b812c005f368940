// The working vectors Q and Z are written once, front to back, straight
// after R allocates them; when they are large, the faults on their fresh
// pages cost more than the arithmetic. Where Linux offers transparent huge
// pages on request, ask for them on the 2 MiB blocks wholly inside a vector.
// This is advice only: nothing is read, written or freed here, and a refusal
// changes nothing but the speed.
#include "frame.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <cstdint>

void advise_huge_pages(double *x, R_xlen_t len) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t block = std::uintptr_t(1) << 21;
    if (len < 0 || (std::uintptr_t) len * sizeof(double) < 2 * block)
        return;
    const std::uintptr_t begin = (std::uintptr_t) x;
    const std::uintptr_t end = begin + (std::uintptr_t) len * sizeof(double);
    const std::uintptr_t first = (begin + block - 1) & ~(block - 1);
    const std::uintptr_t last = end & ~(block - 1);
    if (first < last)
        madvise((void *) first, last - first, MADV_HUGEPAGE);
#else
    (void) x;
    (void) len;
#endif
}
