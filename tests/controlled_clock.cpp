// Preloaded into the benchmark (LD_PRELOAD) in place of libc's clock_gettime.
//
//   CONTROLLED_CLOCK_READINGS  "SEC:NSEC SEC:NSEC ..." handed out in order; unset: the real clock
//   CONTROLLED_CLOCK_FAIL_AT   the 1-based read that fails, with EINVAL
//   CONTROLLED_CLOCK_FAIL_ERRNO  the errno that read leaves instead (0: none)
//   CONTROLLED_CLOCK_LOG       file that gets each read's clock id, one per line
//   CONTROLLED_CLOCK_SINK      a total to look for: set, each read is marked in valgrind's log
//   CONTROLLED_CLOCK_WATCH     "FIRST WIDTHS LOG": watch 4 bytes of each array from byte FIRST on
//                              with the debug registers, and append the hits to the file LOG;
//                              WIDTHS ("4,1") is the element width of each measurement's array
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
//
// With CONTROLLED_CLOCK_WATCH too (for builds valgrind cannot run), each opening read also puts a
// hardware watchpoint (perf_event_open, read or write) on bytes FIRST to FIRST+3 of the run of
// that measurement's width, after its own scan of the stack; each closing read takes the counts
// before it scans the stack again, and appends one line to LOG:
//   region N width W bytes B first FIRST hits H H H H sink-words K
// where a byte past the run, or a watchpoint the kernel refused, has hits -ERRNO.
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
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
constexpr int WATCHED_BYTES = 4;  // x86 has four debug registers

struct Script {
    timespec readings[MAX_READINGS];
    int reading_count;
    long fail_at;
    int fail_errno;
    int log_fd;
    long calls;
    bool marking;
    std::uint64_t sink_total;
    long watch_first;  // -1: no watchpoints
    std::size_t watch_widths[MAX_READINGS];
    int watch_log_fd;
    std::size_t watched_width;
    std::size_t watched_bytes;
    int watch_fds[WATCHED_BYTES];  // a perf event, or -errno
};

// The number in the environment variable `name`, or `unset` without one.
long env_number(const char *name, long unset) {
    const char *text = std::getenv(name);
    return text == nullptr ? unset : std::strtol(text, nullptr, 10);
}

Script &script() {
    static Script instance = [] {
        Script s{};
        s.log_fd = -1;
        s.watch_first = -1;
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
        s.fail_at = env_number("CONTROLLED_CLOCK_FAIL_AT", 0);
        s.fail_errno = static_cast<int>(env_number("CONTROLLED_CLOCK_FAIL_ERRNO", EINVAL));
        if (const char *log = std::getenv("CONTROLLED_CLOCK_LOG")) {
            s.log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (const char *sink = std::getenv("CONTROLLED_CLOCK_SINK")) {
            s.marking = true;
            s.sink_total = std::strtoull(sink, nullptr, 10);
        }
        if (const char *watch = std::getenv("CONTROLLED_CLOCK_WATCH")) {
            char *end = nullptr;
            s.watch_first = std::strtol(watch, &end, 10);
            for (std::size_t &width : s.watch_widths) {
                width = std::strtoul(end + 1, &end, 10);
                if (*end != ',') {
                    break;
                }
            }
            s.watch_log_fd = open(end + 1, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
        errno = s.fail_errno;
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

// A counter of the reads and writes of one byte by this thread, or -errno.
int watch_byte(const unsigned char *byte) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = HW_BREAKPOINT_RW;  // x86 cannot watch reads alone
    attr.bp_addr = reinterpret_cast<std::uintptr_t>(byte);
    attr.bp_len = HW_BREAKPOINT_LEN_1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    return fd >= 0 ? static_cast<int>(fd) : -errno;
}

void start_watch(Script &s, const Run &run, std::size_t width) {
    s.watched_width = width;
    s.watched_bytes = run.bytes;
    for (int k = 0; k < WATCHED_BYTES; ++k) {
        const auto offset = static_cast<std::size_t>(s.watch_first + k);
        s.watch_fds[k] = offset < run.bytes ? watch_byte(run.start + offset) : -ERANGE;
    }
}

// Takes the hit counts, first of all, and closes the counters.
void stop_watch(Script &s, long long (&hits)[WATCHED_BYTES]) {
    for (int k = 0; k < WATCHED_BYTES; ++k) {
        hits[k] = s.watch_fds[k];
        if (s.watch_fds[k] >= 0) {
            std::uint64_t count = 0;
            hits[k] = read(s.watch_fds[k], &count, sizeof count) == sizeof count
                          ? static_cast<long long>(count)
                          : -EIO;
            close(s.watch_fds[k]);
        }
    }
}

// The closing read's marks, watch log and sink count; `callers` to `top` is the callers' stack.
void mark_close(Script &s, long call, const unsigned char *callers, const unsigned char *top) {
    VALGRIND_PRINTF("controlled_clock: read %ld closes\n", call);
    long long hits[WATCHED_BYTES] = {};
    if (s.watch_first >= 0) {
        stop_watch(s, hits);  // before the scan below, which reads the array too
    }
    const long sink_words = words_holding(callers, top, s.sink_total);
    VALGRIND_PRINTF("controlled_clock: read %ld sink-words %ld\n", call, sink_words);
    if (s.watch_first < 0) {
        return;
    }
    char line[160];
    const int length = std::snprintf(
        line, sizeof line,
        "region %ld width %zu bytes %zu first %ld hits %lld %lld %lld %lld sink-words %ld\n",
        call / 2, s.watched_width, s.watched_bytes, s.watch_first, hits[0], hits[1], hits[2],
        hits[3], sink_words);
    if (write(s.watch_log_fd, line, static_cast<size_t>(length)) != length) {
        std::abort();
    }
}

// The opening read's scan for the arrays, its mark and its watchpoints.
void mark_open(Script &s, long call, const unsigned char *callers, const unsigned char *top) {
    const Run ints = longest_fill(callers, top, 4);
    const Run chars = longest_fill(callers, top, 1);
    // The 4-byte run, then the 1-byte run: address and length of each.
    VALGRIND_PRINTF("controlled_clock: read %ld opens %p %lu %p %lu\n", call,
                    static_cast<const void *>(ints.start), static_cast<unsigned long>(ints.bytes),
                    static_cast<const void *>(chars.start),
                    static_cast<unsigned long>(chars.bytes));
    if (s.watch_first >= 0) {
        // Stale ones of an earlier array may make a run too, but a run that is not the array
        // is not read in every pass: a wrong pick rejects, it cannot pass.
        const std::size_t width = s.watch_widths[(call / 2) % MAX_READINGS];
        start_watch(s, width == 1 ? chars : ints, width);
    }
}

}  // namespace

// libc declares the parameters under reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock_id, timespec *out) {
    Script &s = script();
    const bool closing = s.calls % 2 == 1;
    const long call = s.calls + 1;
    // Everything above this frame, up to the stack's top, is the callers' frames.
    const auto *callers = static_cast<const unsigned char *>(__builtin_frame_address(0));
    const auto *top = static_cast<const unsigned char *>(__libc_stack_end);
    if (closing) {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS;
        if (s.marking) {
            mark_close(s, call, callers, top);
        }
    }
    const int result = read_clock(clock_id, out);
    if (!closing) {
        if (s.marking) {
            mark_open(s, call, callers, top);
        }
        CALLGRIND_TOGGLE_COLLECT;
    }
    return result;
}
