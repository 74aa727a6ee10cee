// Preloaded into the benchmark (LD_PRELOAD) in place of libc's clock_gettime.
//
//   CONTROLLED_CLOCK_READINGS  "SEC:NSEC SEC:NSEC ..." handed out in order; unset: the real clock
//   CONTROLLED_CLOCK_FAIL_AT   the 1-based read that fails with EINVAL
//   CONTROLLED_CLOCK_LOG       file that gets each read's clock id, one per line
//   CONTROLLED_CLOCK_SINK      a total to look for: set, each read is marked in valgrind's log
//
// Under callgrind (--collect-atstart=no) the odd reads switch collection on as their last act
// and the even reads switch it off and dump as their first, so each dump counts exactly what
// runs between one pair of reads. Outside valgrind the client requests do nothing.
//
// With CONTROLLED_CLOCK_SINK, each opening read first finds, on its callers' stack, the longest
// run of aligned 4-byte and of 1-byte elements that hold 1 (the fill), and then marks the log
// as its last act; each closing read marks the log as its first act and then counts the aligned
// 64-bit words on its callers' stack that hold the total. Under lackey's memory trace the marks
// bracket each timed region, and the array is found by its contents, not by the loads traced.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// glibc's record of the stack's top as the process started: the end of every caller's frame.
extern "C" void
    *__libc_stack_end;  // NOLINT(*-reserved-identifier,cert-dcl*,readability-identifier-naming)

namespace {

constexpr int MAX_READINGS = 16;

struct Script {
    timespec readings[MAX_READINGS];
    int reading_count;
    long fail_at;
    int log_fd;
    long calls;
    bool marking;
    std::uint64_t sink_total;
};

Script &script() {
    static Script instance = [] {
        Script s{};
        s.log_fd = -1;
        if (const char *text = std::getenv("CONTROLLED_CLOCK_READINGS")) {
            char *end = nullptr;
            while (s.reading_count < MAX_READINGS) {
                const long long sec = std::strtoll(text, &end, 10);
                if (end == text || *end != ':') {
                    break;
                }
                text = end + 1;
                const long nsec = std::strtol(text, &end, 10);
                s.readings[s.reading_count++] = timespec{static_cast<time_t>(sec), nsec};
                text = end;
            }
        }
        if (const char *fail_at = std::getenv("CONTROLLED_CLOCK_FAIL_AT")) {
            s.fail_at = std::strtol(fail_at, nullptr, 10);
        }
        if (const char *log = std::getenv("CONTROLLED_CLOCK_LOG")) {
            s.log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (const char *sink = std::getenv("CONTROLLED_CLOCK_SINK")) {
            s.marking = true;
            s.sink_total = std::strtoull(sink, nullptr, 10);
        }
        return s;
    }();
    return instance;
}

int read_clock(clockid_t clock_id, timespec *out) {
    Script &s = script();
    const long call = ++s.calls;
    if (s.log_fd >= 0) {
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(clock_id));
        if (write(s.log_fd, line, static_cast<size_t>(length)) != length) {
            std::abort();
        }
    }
    if (call == s.fail_at) {
        errno = EINVAL;
        return -1;
    }
    if (s.reading_count == 0) {
        return static_cast<int>(syscall(SYS_clock_gettime, clock_id, out));
    }
    if (call > s.reading_count) {
        (void)std::fprintf(stderr, "controlled_clock: read %ld is past the script\n", call);
        std::abort();
    }
    *out = s.readings[call - 1];
    return 0;
}

struct Run {
    const unsigned char *start;
    std::size_t bytes;
};

// The first address at or after `at` that is a multiple of `width`.
const unsigned char *aligned(const unsigned char *at, std::size_t width) {
    return at + (width - reinterpret_cast<std::uintptr_t>(at) % width) % width;
}

// The longest run in [from, to) of `width`-byte elements, aligned to their width, holding 1.
Run longest_fill(const unsigned char *from, const unsigned char *to, std::size_t width) {
    Run best{nullptr, 0};
    const unsigned char *run_start = nullptr;
    for (const unsigned char *at = aligned(from, width); at + width <= to; at += width) {
        std::uint32_t value = 0;  // little-endian: the element's value
        std::memcpy(&value, at, width);
        if (value != 1) {
            run_start = nullptr;
            continue;
        }
        if (run_start == nullptr) {
            run_start = at;
        }
        if (static_cast<std::size_t>(at + width - run_start) > best.bytes) {
            best = Run{run_start, static_cast<std::size_t>(at + width - run_start)};
        }
    }
    return best;
}

// Aligned 64-bit words in [from, to) that hold `total`.
long words_holding(const unsigned char *from, const unsigned char *to, std::uint64_t total) {
    long found = 0;
    for (const unsigned char *at = aligned(from, 8); at + 8 <= to; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        found += word == total ? 1 : 0;
    }
    return found;
}

}  // namespace

// libc declares the parameters under reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock_id, timespec *out) {
    const Script &s = script();
    const bool closing = s.calls % 2 == 1;
    const long call = s.calls + 1;
    // Everything above this frame, up to the stack's top, is the callers' frames.
    const auto *callers = static_cast<const unsigned char *>(__builtin_frame_address(0));
    const auto *top = static_cast<const unsigned char *>(__libc_stack_end);
    if (closing) {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS;
        if (s.marking) {
            VALGRIND_PRINTF("controlled_clock: read %ld closes\n", call);
            VALGRIND_PRINTF("controlled_clock: read %ld sink-words %ld\n", call,
                            words_holding(callers, top, s.sink_total));
        }
    }
    const int result = read_clock(clock_id, out);
    if (!closing) {
        if (s.marking) {
            const Run ints = longest_fill(callers, top, 4);
            const Run chars = longest_fill(callers, top, 1);
            // The 4-byte run, then the 1-byte run: address and length of each.
            VALGRIND_PRINTF(
                "controlled_clock: read %ld opens %p %lu %p %lu\n", call,
                static_cast<const void *>(ints.start), static_cast<unsigned long>(ints.bytes),
                static_cast<const void *>(chars.start), static_cast<unsigned long>(chars.bytes));
        }
        CALLGRIND_TOGGLE_COLLECT;
    }
    return result;
}
