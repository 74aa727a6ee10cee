// Two reference passes over the benchmark's arrays, to set beside every build of it: what the
// machine itself could do for the same pass. Each has the benchmark's structure and output: the
// arrays on the stack, filled with ones, 1000 passes between two clock reads, each pass's result
// added to a volatile total, the same two report lines. Built twice from this file:
//   LOADS_ONLY defined: each pass loads every byte of the array once, with the widest loads the
//     target has, and ORs them into several accumulators: the floor for reading the array. Its
//     result is 1000 times the OR of every byte, so that with the fill of ones sink ends where
//     the benchmark's does, and every bit of every byte decides it.
//   otherwise (hand-vectorised): each pass computes exactly the benchmark's sum, every element
//     sign-extended to 64 bits, by the fastest method measured (docs/measuring.md).
// The vector width is the widest the target has: AVX-512BW, else AVX2, else SSE2 (any x86-64);
// with AVX-512 VNNI too, its multiply-adds take part of the work (measured faster).
//
// Methods measured and not kept, for bench/reference-candidates.txt (hand-vectorised only):
//   INT_BY_WIDENING   the ints sign-extended into 64-bit lanes by widening loads (AVX2 at least)
//   INT_BY_SHIFT      the high halves by a shift and an add where VNNI is there too
//   INT_BY_TWO_CHAINS the ints split as kept, into two sums of each kind (the method before;
//                     kept on AVX-512BW without VNNI)
//   INT_BY_SUMS       the kept sums on AVX-512BW without VNNI too
//   INT_UNROLLED      the int pass's loop left to the compilers to unroll (kept for clang
//                     with VNNI); INT_LOOP: never unrolled (kept with VNNI for g++, and
//                     without AVX-512 the method before, with INT_CHAINS and HIGH_CHAINS=4);
//                     INT_UNROLL_BY=N: unrolled N times
//   INT_LOAD_BARRIER  the empty asm that g++ needs (below) with clang too
//   INT_CHAINS, HIGH_CHAINS, CHAR_CHAINS=N  another count of independent sums
//   INT_FROM_ZERO     with VNNI, each pass's int sums started from zero (the method before)
//   INT_READ_TWICE_EVERY=N  with VNNI, every Nth vector of a group read twice (kept: 3; 0: none)
//   INT_ADDS_MERGED   with VNNI, the int sums left for clang to merge into fewer chains
//   INT_FOLDS_APART   with VNNI, the two totals folded one after the other
//   CHAR_BY_PSADBW    the chars by bias and psadbw where VNNI is there too
//   INT_HALF_BY_PMADDWD  the high halves of every other vector by pmaddwd, where the shift
//                     takes them
//
// Faults, for the tests to show their checks reject them (one defined at a time):
//   BIAS_LEFT_IN      the char sum keeps the +128 of each biased byte
//   ZERO_EXTENDED     the char sum treats each byte as unsigned
//   ONE_VECTOR_SHORT  each pass skips the array's last full vector
//   TAIL_NOT_READ     each pass skips the bytes past the last full vector
//   DROPPABLE_LOADS   only the first accumulator reaches the result: the optimiser may drop
//                     the loads of the others
//   VNNI_ASSUMED      the chars' VNNI method chosen wherever AVX-512BW is, VNNI or not
//   HIGH_HALVES_UNSIGNED  the ints' high halves' total taken as unsigned
//   SECOND_READ_ELSEWHERE  with VNNI, a vector read twice has its high halves taken from the
//                     vector before it: every element is still read, the sum is not exact

// g++ 12's AVX-512 headers warn of their own deliberately undefined values (GCC bug 105593)
// wherever an intrinsic that uses one is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

constexpr std::size_t ELEM_COUNT = 1000;
constexpr std::uint64_t PASS_COUNT = 1000;
constexpr int ACCUMULATORS = 4;  // enough independent chains to keep every vector unit fed

#if defined(__AVX512BW__)
using vec = __m512i;
#elif defined(__AVX2__)
using vec = __m256i;
#else
using vec = __m128i;
#endif
constexpr std::size_t VEC_BYTES = sizeof(vec);

[[noreturn]] void fail(const char *what, const char *why) {
    if (why == nullptr) {
        (void)std::fprintf(stderr, "reference_passes: %s\n", what);
    } else {
        (void)std::fprintf(stderr, "reference_passes: %s: %s\n", what, why);
    }
    std::exit(1);
}

std::uint64_t nanos() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        const int cause = errno;
        fail("clock_gettime", cause == 0 ? nullptr : std::strerror(cause));
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// ---- The target's widest vector: the few operations both passes need ------------------------

[[gnu::always_inline, maybe_unused]] inline vec load(const unsigned char *at) {
#if defined(__AVX512BW__)
    return _mm512_loadu_si512(at);
#elif defined(__AVX2__)
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
#else
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
#endif
}

[[gnu::always_inline, maybe_unused]] inline vec zero() {
#if defined(__AVX512BW__)
    return _mm512_setzero_si512();
#elif defined(__AVX2__)
    return _mm256_setzero_si256();
#else
    return _mm_setzero_si128();
#endif
}

[[gnu::always_inline, maybe_unused]] inline vec bits_or(vec a, vec b) {
#if defined(__AVX512BW__)
    return _mm512_or_si512(a, b);
#elif defined(__AVX2__)
    return _mm256_or_si256(a, b);
#else
    return _mm_or_si128(a, b);
#endif
}

[[gnu::always_inline, maybe_unused]] inline vec add32(vec a, vec b) {
#if defined(__AVX512BW__)
    return _mm512_add_epi32(a, b);
#elif defined(__AVX2__)
    return _mm256_add_epi32(a, b);
#else
    return _mm_add_epi32(a, b);
#endif
}

[[gnu::always_inline, maybe_unused]] inline vec add64(vec a, vec b) {
#if defined(__AVX512BW__)
    return _mm512_add_epi64(a, b);
#elif defined(__AVX2__)
    return _mm256_add_epi64(a, b);
#else
    return _mm_add_epi64(a, b);
#endif
}

// Each 32-bit lane's signed high 16 bits.
[[gnu::always_inline, maybe_unused]] inline vec high_halves(vec a) {
#if defined(__AVX512BW__)
    return _mm512_srai_epi32(a, 16);
#elif defined(__AVX2__)
    return _mm256_srai_epi32(a, 16);
#else
    return _mm_srai_epi32(a, 16);
#endif
}

// The same by a multiply-add of 16-bit halves (pmaddwd): the high half times 1 plus the low half
// times 0, on other pipes than the shift's.
[[gnu::always_inline, maybe_unused]] inline vec high_halves_by_madd(vec a) {
#if defined(__AVX512BW__)
    return _mm512_madd_epi16(a, _mm512_set1_epi32(0x10000));
#elif defined(__AVX2__)
    return _mm256_madd_epi16(a, _mm256_set1_epi32(0x10000));
#else
    return _mm_madd_epi16(a, _mm_set1_epi32(0x10000));
#endif
}

// Each byte plus 128 as an unsigned byte, 8 bytes summed into each 64-bit lane (psadbw against
// zero): one instruction for 8 elements, and exact for every signed char once 128 is taken off
// each byte summed. One overload for each width, so that the narrower loads of the tail use the
// same code as the full vectors.
#if defined(ZERO_EXTENDED)
constexpr char BIAS = 0;
#else
constexpr char BIAS = -128;
#endif

[[gnu::always_inline, maybe_unused]] inline __m128i biased_byte_sums(__m128i a) {
    return _mm_sad_epu8(_mm_xor_si128(a, _mm_set1_epi8(BIAS)), _mm_setzero_si128());
}

// Lanes ORed or added into one word. Each width folds its halves into the next narrower one.
[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_or64(__m128i a) {
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(a, _mm_unpackhi_epi64(a, a))));
}

[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_add64(__m128i a) {
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_add_epi64(a, _mm_unpackhi_epi64(a, a))));
}

[[gnu::always_inline, maybe_unused]] inline std::uint32_t lanes_add32(__m128i a) {
    a = _mm_add_epi32(a, _mm_unpackhi_epi64(a, a));
    a = _mm_add_epi32(a, _mm_shuffle_epi32(a, 1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(a));
}

#if defined(__AVX2__)
[[gnu::always_inline, maybe_unused]] inline __m256i biased_byte_sums(__m256i a) {
    return _mm256_sad_epu8(_mm256_xor_si256(a, _mm256_set1_epi8(BIAS)), _mm256_setzero_si256());
}

[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_or64(__m256i a) {
    return lanes_or64(_mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_add64(__m256i a) {
    return lanes_add64(_mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

[[gnu::always_inline, maybe_unused]] inline std::uint32_t lanes_add32(__m256i a) {
    return lanes_add32(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}
#endif

#if defined(__AVX512BW__)
[[gnu::always_inline, maybe_unused]] inline __m512i biased_byte_sums(__m512i a) {
    return _mm512_sad_epu8(_mm512_xor_si512(a, _mm512_set1_epi8(BIAS)), _mm512_setzero_si512());
}

[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_or64(__m512i a) {
    return static_cast<std::uint64_t>(_mm512_reduce_or_epi64(a));
}

[[gnu::always_inline, maybe_unused]] inline std::uint64_t lanes_add64(__m512i a) {
    return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(a));
}

[[gnu::always_inline, maybe_unused]] inline std::uint32_t lanes_add32(__m512i a) {
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi32(a));
}
#endif

// The narrower loads of the tail.
#if defined(__AVX2__)
[[gnu::always_inline, maybe_unused]] inline __m256i load32(const unsigned char *at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}
#endif

[[gnu::always_inline, maybe_unused]] inline __m128i load16(const unsigned char *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// ---- The bytes past the last full vector -----------------------------------------------------
// Read with narrower loads, never past the array: 32 bytes (with AVX-512), then 16, then 8.

template <std::size_t BYTES>
constexpr std::size_t full_vectors() {
#if defined(ONE_VECTOR_SHORT)
    return BYTES / VEC_BYTES - 1;
#else
    return BYTES / VEC_BYTES;
#endif
}

template <std::size_t BYTES>
constexpr std::size_t tail_bytes() {
#if defined(TAIL_NOT_READ)
    return 0;
#else
    return BYTES % VEC_BYTES;
#endif
}

// ---- loads-only: every byte loaded once, ORed into independent accumulators ------------------

template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t loads_only_pass(
    const unsigned char *bytes) {
    constexpr std::size_t vectors = full_vectors<BYTES>();
    constexpr std::size_t tail = tail_bytes<BYTES>();
    static_assert(tail % 8 == 0, "the tail is read in 32, 16 and 8 bytes");
    // Four accumulators, each in a register: four independent chains of ORs.
    vec acc0 = zero();
    vec acc1 = zero();
    vec acc2 = zero();
    vec acc3 = zero();
    std::size_t v = 0;
    for (; v + ACCUMULATORS <= vectors; v += ACCUMULATORS) {
        acc0 = bits_or(acc0, load(bytes + v * VEC_BYTES));
        acc1 = bits_or(acc1, load(bytes + (v + 1) * VEC_BYTES));
        acc2 = bits_or(acc2, load(bytes + (v + 2) * VEC_BYTES));
        acc3 = bits_or(acc3, load(bytes + (v + 3) * VEC_BYTES));
    }
    for (; v < vectors; ++v) {
        acc1 = bits_or(acc1, load(bytes + v * VEC_BYTES));
    }
#if defined(DROPPABLE_LOADS)
    std::uint64_t word = lanes_or64(acc0);
#else
    std::uint64_t word = lanes_or64(bits_or(bits_or(acc0, acc1), bits_or(acc2, acc3)));
#endif
    std::size_t at = vectors * VEC_BYTES;
#if defined(__AVX512BW__)
    if constexpr (tail >= 32) {
        word |= lanes_or64(load32(bytes + at));
        at += 32;
    }
#endif
#if defined(__AVX2__)
    if constexpr (tail % 32 >= 16) {
        word |= lanes_or64(load16(bytes + at));
        at += 16;
    }
#endif
    if constexpr (tail % 16 == 8) {
        std::uint64_t last = 0;
        std::memcpy(&last, bytes + at, sizeof last);
        word |= last;
    }
    word |= word >> 32U;
    word |= word >> 16U;
    word |= word >> 8U;
    return static_cast<std::int64_t>(ELEM_COUNT * (word & 0xFFU));
}

// ---- hand-vectorised: the benchmark's exact sum ----------------------------------------------

// Each int is 65536 times its signed high half plus its unsigned low half. Each 32-bit lane sums
// the high halves (exact: at most 1000 of them, each within +-32768) and the ints themselves,
// wrapping. The low halves' total, below 1000 * 65536 < 2^32, is then the wrapped total of the
// ints less 65536 times the high halves' total, modulo 2^32: two 32-bit adds and one shift for
// each vector of ints, where widening to 64 bits takes two widening loads and two adds.
static_assert(ELEM_COUNT * 65536U < (std::uint64_t{1} << 32U), "the low halves' total fits");

// The ints' exact total from their wrapped total and their high halves' (a signed total).
[[gnu::always_inline, maybe_unused]] inline std::int64_t exact_total(std::uint32_t wrapped,
                                                                     std::uint32_t high) {
    const std::uint32_t low = wrapped - (high << 16U);
#if defined(HIGH_HALVES_UNSIGNED)
    const std::int64_t highs = high;
#else
    const std::int64_t highs = static_cast<std::int32_t>(high);
#endif
    return highs * 65536 + static_cast<std::int64_t>(low);
}

// Each 32-bit lane's signed high half, added in: with VNNI one multiply-add of the high 16-bit
// half by 1 and the low one by 0 (vpdpwssd), measured faster than the shift and the add that
// every other target takes (INT_BY_SHIFT keeps those with VNNI, to measure both).
#if defined(__AVX512VNNI__) && defined(__AVX512BW__) && !defined(INT_BY_SHIFT)
#define HIGH_HALVES_BY_VNNI 1
#endif

// BY_MADD: by the multiply-add of high_halves_by_madd instead of the shift (INT_HALF_BY_PMADDWD
// takes it for every other vector, to measure that).
template <bool BY_MADD = false>
[[gnu::always_inline, maybe_unused]] inline vec add_high_halves(vec sums, vec part) {
#if defined(HIGH_HALVES_BY_VNNI)
    return _mm512_dpwssd_epi32(sums, part, _mm512_set1_epi32(0x10000));
#else
    if constexpr (BY_MADD) {
        return add32(sums, high_halves_by_madd(part));
    } else {
        return add32(sums, high_halves(part));
    }
#endif
}
#if defined(INT_HALF_BY_PMADDWD)
constexpr bool HALF_BY_MADD = true;
#else
constexpr bool HALF_BY_MADD = false;
#endif

// How many independent sums each pass keeps, so that no chain of dependent instructions holds it
// back: the machine, not a latency, sets its pace. vpdpwssd takes 4 cycles and two can start each
// cycle (measured on Zen 5), so 8 of its sums are in flight at once; an add takes one cycle, and 4
// sums of them keep up with any core's adders. The compilers may reorder the adds (integer adds
// associate) but never merge the multiply-adds into fewer chains. Other counts can be given, to
// measure them (docs/measuring.md).
//
// Measured on the Zen 5 guest (docs/measuring.md): with VNNI these sums take two thirds of the
// time of two of each; on AVX2 and SSE2, in a loop, the same or a little less; on AVX-512BW
// without VNNI 5% more, so that path keeps two of each (two_chain_int_pass below; INT_BY_SUMS
// measures these). Without AVX-512, on the Zen 3 guest, the loop around the sums mattered more
// than their count (below): clang keeps two of each, unrolled 31 times, and g++ four of each,
// unrolled 4 times (its two of each, unrolled, took 968 instructions a pass against 645). With
// VNNI the pass now keeps 8 sums of adds too: with 4 (INT_CHAINS=4) it took 1.04 of the time.
#if defined(INT_BY_TWO_CHAINS) || \
    (defined(__AVX512BW__) && !defined(HIGH_HALVES_BY_VNNI) && !defined(INT_BY_SUMS))
#define INT_PASS_OF_TWO_CHAINS 1
#endif
#if defined(HIGH_HALVES_BY_VNNI)
#define INT_DEFAULT_CHAINS 8
#elif !defined(__AVX512BW__) && defined(__clang__)
#define INT_DEFAULT_CHAINS 2
#else
#define INT_DEFAULT_CHAINS 4
#endif
#if !defined(INT_UNROLL_BY) && !defined(INT_LOOP) && !defined(INT_UNROLLED) && \
    !defined(__AVX512BW__)
#if defined(__clang__)
#define INT_UNROLL_BY 31
#else
#define INT_UNROLL_BY 4
#endif
#endif
#if !defined(INT_CHAINS)
#define INT_CHAINS INT_DEFAULT_CHAINS
#endif
#if !defined(HIGH_CHAINS)
#if defined(HIGH_HALVES_BY_VNNI)
#define HIGH_CHAINS 8
#else
#define HIGH_CHAINS INT_DEFAULT_CHAINS
#endif
#endif
constexpr std::size_t INT_SUMS = INT_CHAINS;
constexpr std::size_t HIGH_SUMS = HIGH_CHAINS;
constexpr std::size_t INT_GROUP = INT_SUMS > HIGH_SUMS ? INT_SUMS : HIGH_SUMS;
static_assert(INT_GROUP % INT_SUMS == 0 && INT_GROUP % HIGH_SUMS == 0, "whole groups of sums");

// With VNNI four more things, each measured faster on the Zen 5 guest (docs/measuring.md) and each
// a definition to time the pass without it (its time then over the kept pass's, the paired ratio
// by ns in two runs of bench/compare-builds, in brackets):
//   - Each pass's sums start from its first vectors, not from zero (INT_FROM_ZERO, 1.06 and
//     1.09): the first vector of each sum of the ints is that sum, and its high halves come from
//     a multiply-add that adds nothing in (vpmaddwd) rather than a vpdpwssd into a zeroed
//     register. Nothing carries from one pass to the next: each pass's sums are its own.
//   - Every third vector of each group of 8 (the third and the sixth) is read twice, once by a
//     memory operand of each of its two instructions, in place of one load into a register
//     (INT_READ_TWICE_EVERY=0, 1.04): 79 loads a pass, not 63, yet faster.
//   - Each sum of the ints is kept apart by an empty asm after each add (INT_ADDS_MERGED, 1.25),
//     where clang would merge the sums into fewer and longer chains, the adds being associative.
//   - The two totals are folded side by side in one vector (INT_FOLDS_APART, 1.01).
#if defined(HIGH_HALVES_BY_VNNI) && !defined(INT_FROM_ZERO)
#define INT_FROM_FIRST_VECTORS 1
#endif
#if !defined(INT_READ_TWICE_EVERY)
#if defined(HIGH_HALVES_BY_VNNI)
#define INT_READ_TWICE_EVERY 3
#else
#define INT_READ_TWICE_EVERY 0
#endif
#endif
#if defined(HIGH_HALVES_BY_VNNI) && !defined(INT_ADDS_MERGED)
#define INT_SUMS_APART 1
#endif
#if defined(HIGH_HALVES_BY_VNNI) && !defined(INT_FOLDS_APART)
#define INT_FOLDS_SIDE_BY_SIDE 1
#endif
constexpr std::size_t READ_TWICE_EVERY = INT_READ_TWICE_EVERY;

// Whether the Jth vector of a group is read twice.
template <std::size_t J>
constexpr bool read_twice() {
    constexpr std::size_t every = READ_TWICE_EVERY == 0 ? 1 : READ_TWICE_EVERY;
    return READ_TWICE_EVERY != 0 && J % every + 1 == every;
}

// An empty asm that the compiler cannot see through: the sum stays the one it was written as.
[[gnu::always_inline, maybe_unused]] inline void keep_apart(vec &sum) {
#if defined(INT_SUMS_APART)
    asm("" : "+v"(sum));
#else
    (void)sum;
#endif
}

// One vector of ints into a sum of the ints and one of their high halves, each loaded once: the
// empty asm hands both the one register, where g++ would load the vector again for its second
// use (118 loads a pass instead of 64, -march=native).
template <bool BY_MADD = false>
[[gnu::always_inline, maybe_unused]] inline void add_ints(vec &ints, vec &highs, vec part) {
#if !defined(__clang__) || defined(INT_LOAD_BARRIER)
    asm("" : "+v"(part));
#endif
    ints = add32(ints, part);
    keep_apart(ints);
    highs = add_high_halves<BY_MADD>(highs, part);
}

// The Jth vector from byte FIRST into sums J modulo each count. In the first group of a pass
// (FIRST_GROUP) a vector that comes first to its sum starts it: the sum of the ints is the vector,
// that of the high halves its high halves. AGAIN is FIRST, which the compiler cannot know: a
// vector read twice is read once from each, so that each load stays an operand of its own
// instruction.
template <std::size_t J, bool FIRST_GROUP>
[[gnu::always_inline, maybe_unused]] inline void add_int_vector(vec (&ints)[INT_SUMS],
                                                                vec (&highs)[HIGH_SUMS],
                                                                const unsigned char *first,
                                                                const unsigned char *again) {
    constexpr bool by_madd = HALF_BY_MADD && J % 2 == 1;
    constexpr bool starts_int = FIRST_GROUP && J < INT_SUMS;
    constexpr bool starts_high = FIRST_GROUP && J < HIGH_SUMS;
    vec &int_sum = ints[J % INT_SUMS];
    vec &high_sum = highs[J % HIGH_SUMS];
    if constexpr (!starts_int && !starts_high && !read_twice<J>()) {
        add_ints<by_madd>(int_sum, high_sum, load(first + J * VEC_BYTES));
        return;
    }
#if defined(SECOND_READ_ELSEWHERE)
    constexpr std::size_t second_read = J == 0 ? 1 : J - 1;
#else
    constexpr std::size_t second_read = J;
#endif
    const vec part = load(first + J * VEC_BYTES);
    const vec part_again = read_twice<J>() ? load(again + second_read * VEC_BYTES) : part;
    int_sum = starts_int ? part : add32(int_sum, part);
    keep_apart(int_sum);
    if constexpr (starts_high) {
#if defined(HIGH_HALVES_BY_VNNI)
        high_sum = high_halves_by_madd(part_again);
#else
        high_sum = by_madd ? high_halves_by_madd(part_again) : high_halves(part_again);
#endif
    } else {
        high_sum = add_high_halves<by_madd>(high_sum, part_again);
    }
}

// COUNT vectors from the one at byte FIRST, the Jth into sums J modulo each count: every index a
// constant, so that each sum stays in a register.
template <bool FIRST_GROUP, std::size_t... J>
[[gnu::always_inline, maybe_unused]] inline void add_ints(vec (&ints)[INT_SUMS],
                                                          vec (&highs)[HIGH_SUMS],
                                                          const unsigned char *first,
                                                          const unsigned char *again,
                                                          std::index_sequence<J...> /*count*/) {
    (add_int_vector<J, FIRST_GROUP>(ints, highs, first, again), ...);
}

#if defined(__AVX512BW__) && defined(INT_FOLDS_SIDE_BY_SIDE)
// The exact total from the ints' sums and their high halves': the 32-bit lanes of each added
// into one word side by side, each step of the fold one instruction for both.
[[gnu::always_inline, maybe_unused]] inline std::int64_t exact_total(__m512i ints, __m512i highs) {
    const __m256i ints8 =
        _mm256_add_epi32(_mm512_castsi512_si256(ints), _mm512_extracti64x4_epi64(ints, 1));
    const __m256i highs8 =
        _mm256_add_epi32(_mm512_castsi512_si256(highs), _mm512_extracti64x4_epi64(highs, 1));
    // The ints' four lanes beside the high halves', then each pair of lanes, then each lane.
    __m256i both = _mm256_add_epi32(_mm256_permute2x128_si256(ints8, highs8, 0x20),
                                    _mm256_permute2x128_si256(ints8, highs8, 0x31));
    both = _mm256_add_epi32(both, _mm256_shuffle_epi32(both, 0x4E));
    both = _mm256_add_epi32(both, _mm256_shuffle_epi32(both, 0xB1));
    return exact_total(
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(both))),
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(both, 1))));
}
#else
// The same, each vector's lanes added alone.
[[gnu::always_inline, maybe_unused]] inline std::int64_t exact_total(vec ints, vec highs) {
    return exact_total(lanes_add32(ints), lanes_add32(highs));
}
#endif

// A pragma whose text holds a macro's value: expanded in INT_PRAGMA, quoted in the next.
#define INT_PRAGMA_QUOTED(text) _Pragma(#text)
#define INT_PRAGMA(text) INT_PRAGMA_QUOTED(text)

template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t int_pass(const unsigned char *bytes) {
    constexpr std::size_t vectors = full_vectors<BYTES>();
    constexpr std::size_t tail = tail_bytes<BYTES>();
    constexpr std::size_t rest = vectors % INT_GROUP;
    vec ints[INT_SUMS];
    vec highs[HIGH_SUMS];
    const unsigned char *again = bytes;
    asm("" : "+r"(again));
    std::size_t v = 0;
#if defined(INT_FROM_FIRST_VECTORS)
    static_assert(vectors >= INT_GROUP, "a first vector for each sum");
    add_ints<true>(ints, highs, bytes, again, std::make_index_sequence<INT_GROUP>());
    v = INT_GROUP;
#else
    for (vec &sum : ints) {
        sum = zero();
    }
    for (vec &sum : highs) {
        sum = zero();
    }
#endif
    // A loop of whole groups. clang unrolls it whole with VNNI, measured 8 to 12% faster than the
    // loop; unrolled whole by g++ the pass took twice as long as its loop (112 loads a pass), and
    // by clang without VNNI it spilled loaded vectors to the stack (93 loads a pass). Without
    // AVX-512 it is unrolled INT_UNROLL_BY times, every sum and loaded vector still in a register:
    // by clang 31 times (on AVX2 two iterations of 62 vectors), by g++ 4 (16 vectors), its loop
    // control gone: 542 instructions a pass by clang on AVX2, where the loop of 4 took 666. On the
    // Zen 3 guest (AVX2) that took 0.83 of the loop's time by the paired ratio with clang, 0.82
    // with SSE2 and 0.79 with g++; the least cycles stayed where they were with clang at
    // -march=native (docs/measuring.md).
#if defined(INT_UNROLL_BY) && !defined(INT_LOOP) && !defined(INT_UNROLLED)
    INT_PRAGMA(GCC unroll INT_UNROLL_BY)
#elif !defined(INT_UNROLLED) && \
    (defined(INT_LOOP) || !(defined(HIGH_HALVES_BY_VNNI) && defined(__clang__)))
#pragma GCC unroll 1
#endif
    for (; v + INT_GROUP <= vectors; v += INT_GROUP) {
        add_ints<false>(ints, highs, bytes + v * VEC_BYTES, again + v * VEC_BYTES,
                        std::make_index_sequence<INT_GROUP>());
    }
    add_ints<false>(ints, highs, bytes + (vectors - rest) * VEC_BYTES,
                    again + (vectors - rest) * VEC_BYTES, std::make_index_sequence<rest>());
    if constexpr (tail > 0) {
        // Only with AVX-512 (4000 bytes are whole vectors of 32 and of 16): a masked load, which
        // reads nothing past the array, into the sums the last vectors left out.
#if defined(__AVX512BW__)
        constexpr __mmask16 read_mask = (1U << (tail / 4)) - 1;
        const vec part = _mm512_maskz_loadu_epi32(read_mask, bytes + vectors * VEC_BYTES);
        add_ints(ints[rest % INT_SUMS], highs[rest % HIGH_SUMS], part);
#endif
    }
    vec int_total = ints[0];
    for (std::size_t i = 1; i < INT_SUMS; ++i) {
        int_total = add32(int_total, ints[i]);
    }
    vec high_total = highs[0];
    for (std::size_t i = 1; i < HIGH_SUMS; ++i) {
        high_total = add32(high_total, highs[i]);
    }
    return exact_total(int_total, high_total);
}

#if defined(INT_PASS_OF_TWO_CHAINS)
// The same split with two sums of each kind, in a loop of two vectors: kept on AVX-512BW without
// VNNI, and the method before on every path (INT_BY_TWO_CHAINS), where with VNNI it is one chain
// of 31 dependent multiply-adds for each sum of the high halves.
template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t two_chain_int_pass(
    const unsigned char *bytes) {
    constexpr std::size_t vectors = full_vectors<BYTES>();
    constexpr std::size_t tail = tail_bytes<BYTES>();
    vec ints0 = zero();
    vec ints1 = zero();
    vec highs0 = zero();
    vec highs1 = zero();
    std::size_t v = 0;
    for (; v + 2 <= vectors; v += 2) {
        const vec part0 = load(bytes + v * VEC_BYTES);
        const vec part1 = load(bytes + (v + 1) * VEC_BYTES);
        ints0 = add32(ints0, part0);
        highs0 = add_high_halves(highs0, part0);
        ints1 = add32(ints1, part1);
        highs1 = add_high_halves(highs1, part1);
    }
    for (; v < vectors; ++v) {
        const vec part = load(bytes + v * VEC_BYTES);
        ints0 = add32(ints0, part);
        highs0 = add_high_halves(highs0, part);
    }
    if constexpr (tail > 0) {
        // Only with AVX-512 (4000 bytes are whole vectors of 32 and of 16): a masked load, which
        // reads nothing past the array.
#if defined(__AVX512BW__)
        constexpr __mmask16 read_mask = (1U << (tail / 4)) - 1;
        const vec part = _mm512_maskz_loadu_epi32(read_mask, bytes + vectors * VEC_BYTES);
        ints1 = add32(ints1, part);
        highs1 = add_high_halves(highs1, part);
#endif
    }
    return exact_total(lanes_add32(add32(ints0, ints1)), lanes_add32(add32(highs0, highs1)));
}
#endif

#if defined(INT_BY_WIDENING)
// A method measured and not kept: each int sign-extended into a 64-bit lane by a widening load
// (vpmovsxdq), as the compilers do, with four accumulators. AVX2 at least.
template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t widening_int_pass(
    const unsigned char *bytes) {
    constexpr std::size_t step = VEC_BYTES / 2;  // the ints that widen into one vector
    static_assert(BYTES % step == 0, "whole widening loads");
#if defined(__AVX512BW__)
#define WIDEN(at) _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)))
#else
#define WIDEN(at) _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)))
#endif
    vec acc0 = zero();
    vec acc1 = zero();
    vec acc2 = zero();
    vec acc3 = zero();
    std::size_t at = 0;
    for (; at + ACCUMULATORS * step <= BYTES; at += ACCUMULATORS * step) {
        acc0 = add64(acc0, WIDEN(bytes + at));
        acc1 = add64(acc1, WIDEN(bytes + at + step));
        acc2 = add64(acc2, WIDEN(bytes + at + 2 * step));
        acc3 = add64(acc3, WIDEN(bytes + at + 3 * step));
    }
    for (; at < BYTES; at += step) {
        acc1 = add64(acc1, WIDEN(bytes + at));
    }
#undef WIDEN
    return static_cast<std::int64_t>(lanes_add64(add64(add64(acc0, acc1), add64(acc2, acc3))));
}
#endif

#if (defined(__AVX512VNNI__) || defined(VNNI_ASSUMED)) && defined(__AVX512BW__) && \
    !defined(CHAR_BY_PSADBW)
// With VNNI one instruction sums each 4 signed bytes into a 32-bit lane (vpdpbusd: unsigned
// bytes times signed bytes, here ones times the elements), exact without a bias, and the tail is
// one masked load, which reads nothing past the array. CHAR_CHAINS sums are kept, 4 unless
// given (docs/measuring.md has 2, 4 and 8 measured).
#if !defined(CHAR_CHAINS)
#define CHAR_CHAINS 4
#endif
constexpr std::size_t CHAR_SUMS = CHAR_CHAINS;

[[gnu::always_inline, maybe_unused]] inline vec add_chars(vec sums, vec part) {
    const vec ones = _mm512_set1_epi8(1);
#if defined(ZERO_EXTENDED)
    // The elements as the unsigned operand, the ones as the signed one.
    return _mm512_dpbusd_epi32(sums, part, ones);
#else
    return _mm512_dpbusd_epi32(sums, ones, part);
#endif
}

// COUNT vectors from the one at byte FIRST, the Jth into sum J modulo the count.
template <std::size_t... J>
[[gnu::always_inline, maybe_unused]] inline void add_chars(vec (&sums)[CHAR_SUMS],
                                                           const unsigned char *first,
                                                           std::index_sequence<J...> /*count*/) {
    ((sums[J % CHAR_SUMS] = add_chars(sums[J % CHAR_SUMS], load(first + J * VEC_BYTES))), ...);
}

template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t char_pass(const unsigned char *bytes) {
    constexpr std::size_t vectors = full_vectors<BYTES>();
    constexpr std::size_t tail = tail_bytes<BYTES>();
    constexpr std::size_t rest = vectors % CHAR_SUMS;
    vec sums[CHAR_SUMS];
    for (vec &sum : sums) {
        sum = zero();
    }
    for (std::size_t v = 0; v + CHAR_SUMS <= vectors; v += CHAR_SUMS) {
        add_chars(sums, bytes + v * VEC_BYTES, std::make_index_sequence<CHAR_SUMS>());
    }
    add_chars(sums, bytes + (vectors - rest) * VEC_BYTES, std::make_index_sequence<rest>());
    if constexpr (tail > 0) {
        constexpr __mmask64 read_mask = (__mmask64{1} << tail) - 1;
        sums[rest] =
            add_chars(sums[rest], _mm512_maskz_loadu_epi8(read_mask, bytes + vectors * VEC_BYTES));
    }
    vec total = sums[0];
    for (std::size_t i = 1; i < CHAR_SUMS; ++i) {
        total = add32(total, sums[i]);
    }
    // At most 1000 elements of at most 128 in magnitude: the 32-bit lanes and their total are
    // exact.
    return static_cast<std::int32_t>(lanes_add32(total));
}
#else
template <std::size_t BYTES>
[[gnu::always_inline, maybe_unused]] inline std::int64_t char_pass(const unsigned char *bytes) {
    constexpr std::size_t vectors = full_vectors<BYTES>();
    constexpr std::size_t tail = tail_bytes<BYTES>();
    static_assert(tail % 8 == 0, "the tail is read in 32, 16 and 8 bytes");
    vec acc0 = zero();
    vec acc1 = zero();
    vec acc2 = zero();
    vec acc3 = zero();
    std::size_t v = 0;
#if defined(__GNUC__) && !defined(__clang__)
    // Unrolled whole, g++ computes every vector's sums before it adds any and spills them to the
    // stack (31 stores a pass with AVX2), which also hides sink among them from the tests.
#pragma GCC unroll 1
#endif
    for (; v + ACCUMULATORS <= vectors; v += ACCUMULATORS) {
        acc0 = add64(acc0, biased_byte_sums(load(bytes + v * VEC_BYTES)));
        acc1 = add64(acc1, biased_byte_sums(load(bytes + (v + 1) * VEC_BYTES)));
        acc2 = add64(acc2, biased_byte_sums(load(bytes + (v + 2) * VEC_BYTES)));
        acc3 = add64(acc3, biased_byte_sums(load(bytes + (v + 3) * VEC_BYTES)));
    }
    for (; v < vectors; ++v) {
        acc1 = add64(acc1, biased_byte_sums(load(bytes + v * VEC_BYTES)));
    }
    std::uint64_t biased = lanes_add64(add64(add64(acc0, acc1), add64(acc2, acc3)));
    std::size_t at = vectors * VEC_BYTES;
#if defined(__AVX512BW__)
    if constexpr (tail >= 32) {
        biased += lanes_add64(biased_byte_sums(load32(bytes + at)));
        at += 32;
    }
#endif
#if defined(__AVX2__)
    if constexpr (tail % 32 >= 16) {
        biased += lanes_add64(biased_byte_sums(load16(bytes + at)));
        at += 16;
    }
#endif
    if constexpr (tail % 16 == 8) {
        // Biased as a word, so that the zeros above it in the register stay zeros.
        std::uint64_t last = 0;
        std::memcpy(&last, bytes + at, sizeof last);
        last ^= 0x0101010101010101U * static_cast<unsigned char>(BIAS);
        biased += static_cast<std::uint64_t>(_mm_cvtsi128_si64(
            _mm_sad_epu8(_mm_cvtsi64_si128(static_cast<long long>(last)), _mm_setzero_si128())));
    }
#if defined(BIAS_LEFT_IN) || defined(ZERO_EXTENDED)
    return static_cast<std::int64_t>(biased);
#else
    return static_cast<std::int64_t>(biased) - static_cast<std::int64_t>(128 * ELEM_COUNT);
#endif
}
#endif

template <typename Elem>
[[gnu::always_inline, maybe_unused]] inline std::int64_t one_pass(const Elem (&elems)[ELEM_COUNT]) {
    constexpr std::size_t array_bytes = sizeof elems;
    const auto *bytes = reinterpret_cast<const unsigned char *>(elems);
#if defined(LOADS_ONLY)
    return loads_only_pass<array_bytes>(bytes);
#else
    if constexpr (sizeof(Elem) == 4) {
#if defined(INT_BY_WIDENING)
        return widening_int_pass<array_bytes>(bytes);
#elif defined(INT_PASS_OF_TWO_CHAINS)
        return two_chain_int_pass<array_bytes>(bytes);
#else
        return int_pass<array_bytes>(bytes);
#endif
    } else {
        return char_pass<array_bytes>(bytes);
    }
#endif
}

// The benchmark's measurement, with its pass replaced.
template <typename Elem>
std::uint64_t mean_pass_nanos() {
    Elem elems[ELEM_COUNT];
    for (Elem &elem : elems) {
        elem = 1;
    }
    volatile std::int64_t sink = 0;

    const std::uint64_t start = nanos();
    for (std::uint64_t pass = 0; pass < PASS_COUNT; ++pass) {
        // As in the benchmark: the compiler must assume the array was rewritten, so every pass
        // loads it again.
        asm("" : "+m"(elems));
        sink = sink + one_pass(elems);
    }
    const std::uint64_t end = nanos();
    if (end < start) {
        fail("clock_gettime", "CLOCK_MONOTONIC went backwards");
    }

    if (sink == 0) {
        std::printf("unused: %lld\n", static_cast<long long>(sink));
    }
    return (end - start) / PASS_COUNT;
}

}  // namespace

int main(int /*argc*/, char ** /*argv*/) {
    static_assert(sizeof(int) == 4 && sizeof(char) == 1, "the passes read 4- and 1-byte elements");
    const std::uint64_t int_ns = mean_pass_nanos<int>();
    const std::uint64_t char_ns = mean_pass_nanos<char>();

    errno = 0;
    std::printf("int[1000] average traversal (ns): %llu\n",
                static_cast<unsigned long long>(int_ns));
    std::printf("char[1000] average traversal (ns): %llu\n",
                static_cast<unsigned long long>(char_ns));
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail("write error", errno == 0 ? nullptr : std::strerror(errno));
    }
    return 0;
}
