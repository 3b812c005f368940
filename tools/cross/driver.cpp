// Runs the package's two-loop kernel, outside R, over a file of test
// vectors and compares every result with the expected one.
//
//   driver VECTORS
//
// The file is little-endian whatever the machine: the 8 bytes "KOVRINTV",
// a uint32 count, then per case a uint32 flag (1: compare NaN payloads too),
// int32 n and m, and the doubles g (n), S (n*m), Y (n*m), gamma (1) and the
// expected result (n). Prints "cases run, cases identical" and exits 0 only
// when they are equal.
#include "../../src/two_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
    bool ok = true;

    std::uint64_t take(int width) {
        if (bytes.size() - pos < (std::size_t) width) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int k = width - 1; k >= 0; --k)
            v = (v << 8) | bytes[pos + k];
        pos += width;
        return v;
    }
    std::uint32_t u32() { return (std::uint32_t) take(4); }
    std::int32_t i32() { return (std::int32_t) u32(); }
    double f64() {
        const std::uint64_t bits = take(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    std::vector<double> doubles(std::int64_t count) {
        std::vector<double> v;
        if (count < 0 || (std::uint64_t) count > (bytes.size() - pos) / 8) {
            ok = false;
            return v;
        }
        v.resize(count);
        for (auto &d : v)
            d = f64();
        return v;
    }
};

std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

bool same(double got, double want, bool payloads) {
    if (!payloads && want != want)
        return got != got;
    return bits_of(got) == bits_of(want);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: driver VECTORS\n");
        return 2;
    }
    std::FILE *f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 2;
    }
    Reader in;
    unsigned char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        in.bytes.insert(in.bytes.end(), buffer, buffer + got);
    std::fclose(f);

    if (in.bytes.size() < 8 || std::memcmp(in.bytes.data(), "KOVRINTV", 8) != 0) {
        std::fprintf(stderr, "%s: not a test-vector file\n", argv[1]);
        return 2;
    }
    in.pos = 8;
    const std::uint32_t cases = in.u32();
    std::uint32_t run = 0, identical = 0;
    for (std::uint32_t c = 0; c < cases && in.ok; ++c) {
        const bool payloads = in.u32() & 1u;
        const std::int64_t n = in.i32(), m = in.i32();
        const std::vector<double> g = in.doubles(n), S = in.doubles(n * m),
                                  Y = in.doubles(n * m), gamma = in.doubles(1),
                                  want = in.doubles(n);
        if (!in.ok || n < 0 || m < 0)
            break;
        std::vector<double> rho(m), alpha(m), beta(m), Q(n * (m + 1)),
            Z(n * (m + 1)), result(n);
        two_loop(g.data(), S.data(), Y.data(), gamma.data(), n, m, rho.data(),
                 alpha.data(), beta.data(), Q.data(), Z.data(), result.data());
        bool all = true;
        for (std::int64_t j = 0; j < n; ++j)
            all = all && same(result[j], want[j], payloads);
        ++run;
        if (all)
            ++identical;
        else
            std::printf("case %u (n = %lld, m = %lld) differs\n", c,
                        (long long) n, (long long) m);
    }
    if (!in.ok || run != cases) {
        std::fprintf(stderr, "%s: truncated or malformed after %u cases\n",
                     argv[1], run);
        return 2;
    }
    std::printf("%u cases run, %u cases identical\n", run, identical);
    return identical == run ? 0 : 1;
}
