// struct_array_traverse: the mean cost of one front-to-back pass over 1000 32-bit
// integers and over 1000 chars, each timed over 1000 passes with the monotonic clock.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t ELEM_COUNT = 1000;
constexpr std::uint64_t PASS_COUNT = 1000;
// The report's labels are literal text: a new count must come with new labels.
static_assert(ELEM_COUNT == 1000 && PASS_COUNT == 1000, "the labels say int[1000], char[1000]");

// A failed clock read or report write must not pass for a result: say what failed, exit 1.
// `why` may be null when nothing more is known.
[[noreturn]] void fail(const char *what, const char *why) {
    // Nothing is left to tell anyone if stderr fails too.
    if (why == nullptr) {
        (void)std::fprintf(stderr, "struct_array_traverse: %s\n", what);
    } else {
        (void)std::fprintf(stderr, "struct_array_traverse: %s: %s\n", what, why);
    }
    std::exit(1);
}

std::uint64_t nanos() {
    // Left unzeroed: clock_gettime fills it, and zeroing it is a memset call at -O0 that
    // would land inside the timed region. The check costs one predictable branch.
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        // A failure that leaves errno at 0 has no cause to name ("Success" would be wrong).
        const int cause = errno;
        fail("clock_gettime", cause == 0 ? nullptr : std::strerror(cause));
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// One procedure for both element types, so both members time exactly the same code shape.
template <typename Elem>
std::uint64_t mean_pass_nanos() {
    Elem elems[ELEM_COUNT];
    for (Elem &elem : elems) {
        elem = 1;
    }
    // Only sink is volatile: its read and write per pass keep every pass sum observable,
    // while the inner loop stays ordinary code the compiler may vectorise.
    volatile std::int64_t sink = 0;

    const std::uint64_t start = nanos();
    for (std::uint64_t pass = 0; pass < PASS_COUNT; ++pass) {
        // A compiler-only barrier. The compiler must assume it rewrote the array, so every pass
        // loads every element again; it may still assume the array stays where it is and that
        // the sum and sink are untouched. Without it a load that is the same in every pass may
        // be hoisted out of the pass loop or folded from the fill. It emits no instruction; its
        // cost is that those loads and adds now run in every pass, as the benchmark claims.
        asm("" : "+m"(elems));
        std::int64_t sum = 0;
        for (const Elem elem : elems) {
            sum += elem;
        }
        sink = sink + sum;
    }
    const std::uint64_t end = nanos();
    // The monotonic clock never steps back; if it did, the unsigned difference would wrap
    // into a huge result. Checked after the region, so it costs the passes nothing.
    if (end < start) {
        fail("clock_gettime", "CLOCK_MONOTONIC went backwards");
    }

    if (sink == 0) {
        std::printf("unused: %lld\n", static_cast<long long>(sink));
    }
    return (end - start) / PASS_COUNT;
}

std::uint64_t bench_int() { return mean_pass_nanos<int>(); }

std::uint64_t bench_char() { return mean_pass_nanos<char>(); }

}  // namespace

int main(int /*argc*/, char ** /*argv*/) {
    const std::uint64_t int_ns = bench_int();
    const std::uint64_t char_ns = bench_char();

    // Cleared so that a failed write names its own cause, not one left over from earlier.
    errno = 0;
    std::printf("int[1000] average traversal (ns): %llu\n",
                static_cast<unsigned long long>(int_ns));
    std::printf("char[1000] average traversal (ns): %llu\n",
                static_cast<unsigned long long>(char_ns));
    // A report that never reached its reader is not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail("write error", errno == 0 ? nullptr : std::strerror(errno));
    }
    return 0;
}
