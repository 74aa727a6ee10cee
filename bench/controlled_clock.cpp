// Preloaded into the benchmark (LD_PRELOAD) in place of libc's clock_gettime.
//
//   CONTROLLED_CLOCK_READINGS    "SEC:NSEC SEC:NSEC ..." handed out in order; unset: the real clock
//   CONTROLLED_CLOCK_FAIL_AT     the 1-based read that fails, with EINVAL
//   CONTROLLED_CLOCK_FAIL_ERRNO  the errno that read leaves instead (0: none)
//   CONTROLLED_CLOCK_LOG         file that gets each read's clock id, one per line
//   CONTROLLED_CLOCK_MARK        set: each read is marked in valgrind's log
//   CONTROLLED_CLOCK_REPORT      file that each closing read appends its region's line to
//   CONTROLLED_CLOCK_WIDTHS      "4,1": the element width of each measurement's array, in order
//   CONTROLLED_CLOCK_VALUES      file whose line K holds the values to write into measurement K's
//                                array at its opening read, one an element, in decimal
//   CONTROLLED_CLOCK_WATCH_BYTES FIRST: watch bytes FIRST to FIRST+3 of each array
//   CONTROLLED_CLOCK_WATCH_WORDS "A,B C": watch the 64-bit words at these byte offsets from the
//                                start of each measurement's array ("-" for none), two at most
//   CONTROLLED_CLOCK_WATCH_HALVES "A C": watch the writes to each half of the 64-bit word at this
//                                offset, one for each measurement ("-" for none)
//   CONTROLLED_CLOCK_WATCH_LIMIT N: each watchpoint stops at N hits, so that a word touched
//                                by every element of every pass costs no more than sink
//
// Under callgrind (--collect-atstart=no) the odd reads switch collection on as their last act
// and the even reads switch it off and dump as their first, so each dump counts exactly what
// runs between one pair of reads. Outside valgrind the client requests do nothing.
//
// With CONTROLLED_CLOCK_MARK or CONTROLLED_CLOCK_REPORT, each opening read first finds, on its
// callers' stack, the longest run of aligned 4-byte and of 1-byte elements that hold 1 (the
// fill). With CONTROLLED_CLOCK_VALUES it then writes that line's values over the run of the
// measurement's width, if the run holds exactly as many elements (a run of another length is not
// known to be the array, and is left alone). It keeps a copy of its callers' stack and marks the
// log as its last act. Each closing read marks the log as its first act, and then lists the
// aligned 64-bit words of the callers' stack that changed since the opening read, with their
// values: sink's total is among them. Under lackey's memory trace the marks bracket each timed
// region, and the array is found by its contents, not by the loads traced.
//
// With CONTROLLED_CLOCK_WATCH_BYTES, _WORDS or _HALVES (for builds valgrind cannot run), each
// opening read also opens hardware watchpoints (perf_event_open) after its own scan: one that
// counts reads or writes ("rw") on each watched byte; one that counts writes ("w") and one that
// counts reads or writes on each watched word; one that counts writes on each half of a word.
// Each closing read takes the counts before it looks at the stack again. The line that a closing
// read appends to CONTROLLED_CLOCK_REPORT, on one line:
//   region N width W bytes B other-bytes O written V [watch OFFSET LENGTH w|rw COUNT]...
//       [changed OFFSET VALUE]...
// B is the length in bytes of the run of the measurement's width, O that of the other width's
// run, V the number of values written; offsets are from the run's start. A count is -ERRNO where
// the kernel refused the watchpoint, and -ERANGE for a byte past the run.
#include <fcntl.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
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
constexpr int MAX_MEASUREMENTS = 4;
constexpr std::size_t MAX_VALUES = 4096;         // elements of one array
constexpr std::size_t MAX_STACK_COPY = 1 << 16;  // bytes of the callers' stack kept
constexpr int MAX_CHANGED = 32;                  // changed words listed a region
constexpr int DEBUG_REGISTERS = 4;               // x86 has four
constexpr int WATCHED_WORDS = DEBUG_REGISTERS / 2;

struct Watchpoint {
    long offset;  // from the run's start
    int length;   // 1, 4 or 8 bytes
    bool writes;  // counts writes alone, or reads and writes
    int fd;       // a perf event, or -errno
};

// Offsets from the start of each measurement's array.
struct Offsets {
    long offsets[MAX_MEASUREMENTS][WATCHED_WORDS];
    int counts[MAX_MEASUREMENTS];
};

struct Script {
    timespec readings[MAX_READINGS];
    int reading_count;
    long fail_at;
    int fail_errno;
    int log_fd;
    long calls;
    bool marking;
    int report_fd;
    std::size_t widths[MAX_MEASUREMENTS];
    std::size_t value_counts[MAX_MEASUREMENTS];
    long watch_first;  // -1: no byte watchpoints
    long watch_limit;  // 0: none
    Offsets watch_words;
    Offsets watch_halves;
    // The region being timed.
    std::size_t width;
    std::size_t run_bytes;
    std::size_t other_bytes;
    std::size_t written;
    const unsigned char *run_start;
    const unsigned char *copy_from;
    std::size_t copy_bytes;
    Watchpoint watchpoints[DEBUG_REGISTERS];
    int watchpoint_count;
};

std::int64_t values[MAX_MEASUREMENTS][MAX_VALUES];
unsigned char stack_copy[MAX_STACK_COPY];

// Line K of `path` into values[K]; the count of each line into `counts`.
void read_values(const char *path, std::size_t (&counts)[MAX_MEASUREMENTS]) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        (void)std::fprintf(stderr, "controlled_clock: cannot read %s\n", path);
        std::abort();
    }
    char *line = nullptr;
    std::size_t capacity = 0;
    for (int k = 0; k < MAX_MEASUREMENTS && getline(&line, &capacity, file) > 0; ++k) {
        const char *text = line;
        char *end = nullptr;
        while (counts[k] < MAX_VALUES) {
            const long long value = std::strtoll(text, &end, 10);
            if (end == text) {
                break;
            }
            values[k][counts[k]++] = value;
            text = end;
        }
    }
    std::free(line);
    (void)std::fclose(file);
}

// "A,B C": up to `most` offsets for each measurement, "-" for none.
void read_offsets(const char *text, int most, Offsets &into) {
    char *end = const_cast<char *>(text);
    for (int k = 0; k < MAX_MEASUREMENTS; ++k) {
        while (*end == ' ') {
            ++end;
        }
        if (*end == '-' && (end[1] == ' ' || end[1] == '\0')) {
            ++end;  // none for this measurement
            continue;
        }
        while (into.counts[k] < most) {
            text = end;
            const long offset = std::strtol(text, &end, 10);
            if (end == text) {
                return;
            }
            into.offsets[k][into.counts[k]++] = offset;
            if (*end != ',') {
                break;
            }
            ++end;
        }
    }
}

// The number in the environment variable `name`, or `unset` without one.
long env_number(const char *name, long unset) {
    const char *text = std::getenv(name);
    return text == nullptr ? unset : std::strtol(text, nullptr, 10);
}

// "SEC:NSEC SEC:NSEC ...".
void read_readings(const char *text, Script &s) {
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

// "4,1".
void read_widths(const char *text, Script &s) {
    char *end = nullptr;
    for (std::size_t &width : s.widths) {
        width = std::strtoul(text, &end, 10);
        if (*end != ',') {
            break;
        }
        text = end + 1;
    }
}

Script &script() {
    static Script instance = [] {
        Script s{};
        s.log_fd = -1;
        s.report_fd = -1;
        s.watch_first = -1;
        if (const char *text = std::getenv("CONTROLLED_CLOCK_READINGS")) {
            read_readings(text, s);
        }
        s.fail_at = env_number("CONTROLLED_CLOCK_FAIL_AT", 0);
        s.fail_errno = static_cast<int>(env_number("CONTROLLED_CLOCK_FAIL_ERRNO", EINVAL));
        if (const char *log = std::getenv("CONTROLLED_CLOCK_LOG")) {
            s.log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        s.marking = std::getenv("CONTROLLED_CLOCK_MARK") != nullptr;
        if (const char *report = std::getenv("CONTROLLED_CLOCK_REPORT")) {
            s.marking = true;
            s.report_fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        if (const char *text = std::getenv("CONTROLLED_CLOCK_WIDTHS")) {
            read_widths(text, s);
        }
        if (const char *path = std::getenv("CONTROLLED_CLOCK_VALUES")) {
            read_values(path, s.value_counts);
        }
        if (const char *first = std::getenv("CONTROLLED_CLOCK_WATCH_BYTES")) {
            s.watch_first = std::strtol(first, nullptr, 10);
        }
        if (const char *words = std::getenv("CONTROLLED_CLOCK_WATCH_WORDS")) {
            read_offsets(words, WATCHED_WORDS, s.watch_words);
        }
        if (const char *halves = std::getenv("CONTROLLED_CLOCK_WATCH_HALVES")) {
            read_offsets(halves, 1, s.watch_halves);
        }
        if (const char *limit = std::getenv("CONTROLLED_CLOCK_WATCH_LIMIT")) {
            s.watch_limit = std::strtol(limit, nullptr, 10);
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

// Measurement k's values over the run, each as a little-endian `width`-byte element, if the
// run holds exactly as many elements. Returns the count written.
std::size_t write_values(const Run &run, std::size_t width, int k, std::size_t count) {
    if (run.start == nullptr || count == 0 || run.bytes != count * width) {
        return 0;
    }
    auto *at = const_cast<unsigned char *>(run.start);
    for (std::size_t i = 0; i < count; ++i, at += width) {
        std::memcpy(at, &values[k][i], width);
    }
    return count;
}

// A counter of this thread's accesses to `length` bytes at `at`: writes alone, or reads and
// writes (x86 cannot watch reads alone). Each hit traps, so with a `limit` the counter disables
// itself when it overflows at that count. Returns the perf event, or -errno.
int open_watchpoint(const unsigned char *at, bool writes, int length, long limit) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = writes ? HW_BREAKPOINT_W : HW_BREAKPOINT_RW;
    attr.bp_addr = reinterpret_cast<std::uintptr_t>(at);
    attr.bp_len = length == 8   ? HW_BREAKPOINT_LEN_8
                  : length == 4 ? HW_BREAKPOINT_LEN_4
                                : HW_BREAKPOINT_LEN_1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.disabled = limit > 0 ? 1 : 0;
    attr.sample_period = limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // Enabled for one overflow: the kernel disables it at the limit.
    if (limit > 0 && ioctl(static_cast<int>(fd), PERF_EVENT_IOC_REFRESH, 1) != 0) {
        const int error = errno;
        close(static_cast<int>(fd));
        return -error;
    }
    return static_cast<int>(fd);
}

// A watchpoint on `length` bytes at `offset` from the run's start; a byte past the run is left
// unwatched (-ERANGE).
void add_watchpoint(Script &s, long offset, int length, bool writes) {
    Watchpoint &point = s.watchpoints[s.watchpoint_count++];
    point = Watchpoint{offset, length, writes, -ERANGE};
    if (length > 1 || (offset >= 0 && static_cast<std::size_t>(offset) < s.run_bytes)) {
        point.fd = open_watchpoint(s.run_start + offset, writes, length, s.watch_limit);
    }
}

void start_watch(Script &s, int k) {
    s.watchpoint_count = 0;
    for (int w = 0; w < s.watch_words.counts[k]; ++w) {
        add_watchpoint(s, s.watch_words.offsets[k][w], 8, true);
        add_watchpoint(s, s.watch_words.offsets[k][w], 8, false);
    }
    for (int w = 0; w < s.watch_halves.counts[k]; ++w) {
        add_watchpoint(s, s.watch_halves.offsets[k][w], 4, true);
        add_watchpoint(s, s.watch_halves.offsets[k][w] + 4, 4, true);
    }
    // Bytes only where no word is watched: there are four debug registers in all.
    for (int b = 0; s.watch_first >= 0 && s.watchpoint_count < DEBUG_REGISTERS &&
                    s.watch_words.counts[k] + s.watch_halves.counts[k] == 0;
         ++b) {
        add_watchpoint(s, s.watch_first + b, 1, false);
    }
}

// Takes the counts, first of all, and closes the counters.
void stop_watch(Script &s, long long (&counts)[DEBUG_REGISTERS]) {
    for (int p = 0; p < s.watchpoint_count; ++p) {
        const int fd = s.watchpoints[p].fd;
        counts[p] = fd;
        if (fd >= 0) {
            std::uint64_t count = 0;
            counts[p] = read(fd, &count, sizeof count) == sizeof count
                            ? static_cast<long long>(count)
                            : -EIO;
            close(fd);
        }
    }
}

// A report line's length once snprintf wrote, or would have written, `written` more of its
// `size` bytes: a cut line fails the check that reads it.
std::size_t grown(std::size_t length, int written, std::size_t size) {
    return std::min(length + static_cast<std::size_t>(std::max(written, 0)), size - 1);
}

// The closing read's marks and report; `callers` is the bottom of the callers' stack.
void mark_close(Script &s, long call, const unsigned char *callers) {
    VALGRIND_PRINTF("controlled_clock: read %ld closes\n", call);
    long long counts[DEBUG_REGISTERS] = {};
    stop_watch(s, counts);  // before the comparison below, which reads the array too

    char line[4096];
    std::size_t length = 0;
    length = grown(length,
                   std::snprintf(line, sizeof line,
                                 "region %ld width %zu bytes %zu other-bytes %zu written %zu",
                                 call / 2, s.width, s.run_bytes, s.other_bytes, s.written),
                   sizeof line);
    for (int p = 0; p < s.watchpoint_count; ++p) {
        const Watchpoint &point = s.watchpoints[p];
        length =
            grown(length,
                  std::snprintf(line + length, sizeof line - length, " watch %ld %d %s %lld",
                                point.offset, point.length, point.writes ? "w" : "rw", counts[p]),
                  sizeof line);
    }
    // Only the part of the copy that is still the callers' stack.
    const unsigned char *from = std::max(aligned(callers, 8), s.copy_from);
    const unsigned char *to = s.copy_from + s.copy_bytes;
    int changed = 0;
    for (const unsigned char *at = from; at + 8 <= to && changed < MAX_CHANGED; at += 8) {
        const unsigned char *before = stack_copy + (at - s.copy_from);
        if (std::memcmp(at, before, 8) == 0) {
            continue;
        }
        long long value = 0;
        std::memcpy(&value, at, sizeof value);
        VALGRIND_PRINTF("controlled_clock: read %ld word %p %lld\n", call,
                        static_cast<const void *>(at), value);
        length = grown(length,
                       std::snprintf(line + length, sizeof line - length, " changed %ld %lld",
                                     static_cast<long>(at - s.run_start), value),
                       sizeof line);
        ++changed;
    }
    VALGRIND_PRINTF("controlled_clock: read %ld done\n", call);
    length = grown(length, std::snprintf(line + length, sizeof line - length, "\n"), sizeof line);
    if (s.report_fd >= 0 && write(s.report_fd, line, length) != static_cast<ssize_t>(length)) {
        std::abort();
    }
}

// The opening read's scan for the arrays, its values, its copy, its mark and its watchpoints.
void mark_open(Script &s, long call, const unsigned char *callers, const unsigned char *top) {
    const Run ints = longest_fill(callers, top, 4);
    const Run chars = longest_fill(callers, top, 1);
    const int k = static_cast<int>((call / 2) % MAX_MEASUREMENTS);
    s.watchpoint_count = 0;
    s.width = s.widths[k];
    // Stale ones of an earlier array may make a run too, but a run that is not the array
    // is not read in every pass: a wrong pick rejects, it cannot pass.
    const Run &run = s.width == 1 ? chars : ints;
    s.run_start = run.start;
    s.run_bytes = run.bytes;
    s.other_bytes = s.width == 1 ? ints.bytes : chars.bytes;
    s.written = write_values(run, s.width, k, s.value_counts[k]);
    s.copy_from = aligned(callers, 8);
    s.copy_bytes = std::min(static_cast<std::size_t>(top - s.copy_from), MAX_STACK_COPY);
    std::memcpy(stack_copy, s.copy_from, s.copy_bytes);
    // The 4-byte run, then the 1-byte run: address and length of each.
    VALGRIND_PRINTF("controlled_clock: read %ld opens %p %lu %p %lu\n", call,
                    static_cast<const void *>(ints.start), static_cast<unsigned long>(ints.bytes),
                    static_cast<const void *>(chars.start),
                    static_cast<unsigned long>(chars.bytes));
    if (run.start != nullptr) {
        start_watch(s, k);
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
            mark_close(s, call, callers);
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
