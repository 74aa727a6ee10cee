// region_counters: preloaded (LD_PRELOAD) into the unchanged benchmark, it counts the CPU cycles
// and user-mode instructions of every timed region, keeps its exact length in ns, and estimates
// its cycles from the core's clock, measured just around the region, where nothing counts them.
//
//   REGION_COUNTERS_OUT       the file that gets the record at exit; unset: nothing is done at all
//   REGION_COUNTERS_STAND_IN  for the tests on hosts without a PMU: "page-faults" counts this
//                             thread's user-mode page faults in place of cycles, and its major
//                             ones in place of instructions, through the same code
//
// Build: c++ -std=c++17 -O2 -fPIC -shared region_counters.cpp -o region_counters.so
// (dlsym is in libc itself from glibc 2.34 on; older ones need -ldl.)
//
// Each two calls of clock_gettime are one region: the first opens it, the second closes it. The
// counters are read just before the real opening read and just after the real closing read, so
// none of this lands between the program's own two readings, and its ns figure is its own. ns is
// the closing reading minus the opening one, exactly as handed to the program.
//
// The clock: a chain of dependent 64-bit adds runs one add a cycle on every x86-64 core (an add's
// latency is 1), so adds over ns is the core's clock in GHz. Two chain lengths are timed, each
// the least of a few tries, and their difference cancels the clock reads' own cost. The chains
// run just before the counters' opening read and just after their closing read, outside both
// windows. A region's estimated cycles are its exact ns times the mean of the clock before and
// after it: an estimate, which assumes the core ran the region at that clock, and which counts
// as cycles whatever the clock counts (preemption, a stolen slice). The record:
//
//   counters ok
//   overhead cycles C instructions I
//   estimate clock by A and B dependent adds, least of T tries; clock changed above P%
//   region 1 ns N cycles C instructions I clock G1 G2 GHz estimated cycles E placement P
//   ...
//
// or, where the kernel refuses the counters, "counters refused CALL WHAT: MESSAGE (ENAME)" and
// "cycles - instructions -" on every region line. Counted figures are raw, with the overhead in
// them: the least each counter gave over a few empty regions at load (this code's reads around
// two real clock reads, back to back), for the reader to subtract. G1 and G2 are the clock
// before and after the region, "-" where a clock read failed (and E then "-" too); a region
// line ends in "clock changed" where they differ by more than P% of their mean.
//
// The placement: where the region's array starts, as the address of its first element modulo
// 4096. Each opening read finds it on its callers' stack, up to the stack's top, before the
// clock's chains, the counters and the real clock are read: nothing of the search is timed or
// counted. Odd regions (the benchmark's region 1, int) take the longest run of 4-byte aligned
// elements that hold 1, even ones (region 2, char) that of 1-byte elements, as the per-byte
// proof's clock (bench/controlled_clock.cpp) finds its arrays. A run shorter than 1000 elements
// is not the array. Each region line ends in
//
//   ... estimated cycles E placement P
//
// (after "clock changed", where that is said), P in 0 to 4095, or "-" where no run of 1000
// elements was found.
//
// One thread: the counters are the loading thread's, and the bookkeeping is not locked.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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

using ClockFunction = int (*)(clockid_t, timespec *) noexcept;

constexpr long MAX_REGIONS = 64;  // further regions are timed by the program but not recorded
constexpr int CALIBRATION_TRIES = 10;
constexpr int COUNTERS = 2;  // cycles, then instructions
// The difference, 10000 adds, lasts about 3 us at 3.4 GHz, so the clock's 1 ns steps and the
// jitter of its reads stay well under 0.5% of it; both sides of a region together take some
// 35 us, outside the region. The chain runs 8 adds a block.
constexpr unsigned long long CHAIN_ADDS[2] = {2000, 12000};
constexpr unsigned long long ADDS_PER_BLOCK = 8;
static_assert(CHAIN_ADDS[0] % ADDS_PER_BLOCK == 0 && CHAIN_ADDS[1] % ADDS_PER_BLOCK == 0,
              "whole blocks");
constexpr int CHAIN_TRIES = 4;
constexpr double CLOCK_CHANGED_PERCENT = 2.0;
// The benchmark's arrays: a shorter run of ones is not one of them.
constexpr std::size_t ARRAY_ELEMENTS = 1000;
constexpr std::uintptr_t PLACEMENT_MODULUS = 4096;

struct Counts {
    std::uint64_t value[COUNTERS];
};

struct Region {
    Counts opened_counts;
    Counts closed_counts;
    timespec opened;  // the readings handed to the program
    timespec closed;
    bool readings_ok;     // both real reads succeeded
    double clock_before;  // GHz, by the add chains; 0 where a clock read failed
    double clock_after;
    long placement;  // the array's first element modulo 4096; -1 where not found
};

struct State {
    ClockFunction real;
    bool active;    // REGION_COUNTERS_OUT is set and its file is open
    bool counting;  // the counters are open and read
    int out_fd;
    int fds[COUNTERS];  // fds[0] leads the group
    const volatile perf_event_mmap_page *pages[COUNTERS];
    bool read_failed;
    int read_errno;
    char refusal[160];
    Counts overhead;
    long calls;
    Region regions[MAX_REGIONS];
};

// Zero-initialised before any code runs, so an early call finds it inactive.
State state;

// What a clock read comes to where dlsym finds no other clock_gettime: the system call itself.
int system_clock(clockid_t clock_id, timespec *out) noexcept {
    return static_cast<int>(syscall(SYS_clock_gettime, clock_id, out));
}

ClockFunction real_clock() {
    if (state.real == nullptr) {
        void *next = dlsym(RTLD_NEXT, "clock_gettime");
        state.real = next != nullptr ? reinterpret_cast<ClockFunction>(next) : system_clock;
    }
    return state.real;
}

void refuse(const char *call, const char *what, int error) {
    const char *name = strerrorname_np(error);
    (void)std::snprintf(state.refusal, sizeof state.refusal, "%s %s: %s (%s)", call, what,
                        std::strerror(error), name != nullptr ? name : "unknown errno");
}

std::uint64_t rdpmc(std::uint32_t counter) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("rdpmc" : "=a"(low), "=d"(high) : "c"(counter));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// The counter through its mmap page, with rdpmc, as the kernel documents in perf_event.h: false
// when the kernel does not allow it now (no page, no user rdpmc, event not on a counter).
bool read_page(const volatile perf_event_mmap_page *page, std::uint64_t &value) {
    if (page == nullptr) {
        return false;
    }
    for (;;) {
        const std::uint32_t sequence = page->lock;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        const std::uint32_t index = page->index;
        if (page->cap_user_rdpmc == 0 || index == 0) {
            return false;
        }
        const unsigned shift = 64U - page->pmc_width;
        const std::int64_t counter = static_cast<std::int64_t>(rdpmc(index - 1) << shift) >> shift;
        const std::int64_t count = page->offset + counter;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (page->lock == sequence) {
            value = static_cast<std::uint64_t>(count);
            return true;
        }
    }
}

// Both counters: by rdpmc where it is allowed, else one read of the group. A failed read is
// kept for the record; its counts are zero.
void read_counters(Counts &counts) {
    if (read_page(state.pages[0], counts.value[0]) && read_page(state.pages[1], counts.value[1])) {
        return;
    }
    std::uint64_t group[1 + COUNTERS] = {};  // PERF_FORMAT_GROUP: the count, then each value
    const ssize_t got = read(state.fds[0], group, sizeof group);
    if (got == static_cast<ssize_t>(sizeof group) && group[0] == COUNTERS) {
        counts.value[0] = group[1];
        counts.value[1] = group[2];
        return;
    }
    if (!state.read_failed) {
        state.read_failed = true;
        // A pinned group the kernel could not keep on the PMU reads as end of file.
        state.read_errno = got < 0 ? errno : EIO;
    }
    counts = Counts{};
}

int open_counter(std::uint32_t type, std::uint64_t config, int group_fd) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.read_format = PERF_FORMAT_GROUP;
    // Always on the PMU, or failing to read: never multiplexed into a scaled guess.
    if (group_fd < 0) {
        attr.pinned = 1;
    }
    return static_cast<int>(
        syscall(SYS_perf_event_open, &attr, 0, -1, group_fd, PERF_FLAG_FD_CLOEXEC));
}

// Opens the group; on refusal says why in state.refusal and leaves counting off.
void open_counters() {
    std::uint32_t type = PERF_TYPE_HARDWARE;
    std::uint64_t configs[COUNTERS] = {PERF_COUNT_HW_CPU_CYCLES, PERF_COUNT_HW_INSTRUCTIONS};
    if (const char *stand_in = std::getenv("REGION_COUNTERS_STAND_IN")) {
        if (std::strcmp(stand_in, "page-faults") != 0) {
            (void)std::snprintf(state.refusal, sizeof state.refusal,
                                "REGION_COUNTERS_STAND_IN: no stand-in named '%.60s'", stand_in);
            return;
        }
        type = PERF_TYPE_SOFTWARE;
        configs[0] = PERF_COUNT_SW_PAGE_FAULTS;
        configs[1] = PERF_COUNT_SW_PAGE_FAULTS_MAJ;
    }
    const char *names[COUNTERS] = {"cycles", "instructions"};
    for (int k = 0; k < COUNTERS; ++k) {
        state.fds[k] = open_counter(type, configs[k], k == 0 ? -1 : state.fds[0]);
        if (state.fds[k] < 0) {
            refuse("perf_event_open", names[k], errno);
            for (int opened = 0; opened < k; ++opened) {
                close(state.fds[opened]);
            }
            return;
        }
    }
    const long page_size = sysconf(_SC_PAGESIZE);
    for (int k = 0; k < COUNTERS; ++k) {
        // Without the page every read is a system call, which still counts right.
        void *page = mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ, MAP_SHARED,
                          state.fds[k], 0);
        state.pages[k] =
            page == MAP_FAILED ? nullptr : static_cast<const volatile perf_event_mmap_page *>(page);
    }
    state.counting = true;
}

std::int64_t nanos_between(const timespec &from, const timespec &to) {
    return (static_cast<std::int64_t>(to.tv_sec) - static_cast<std::int64_t>(from.tv_sec)) *
               1000000000 +
           (static_cast<std::int64_t>(to.tv_nsec) - static_cast<std::int64_t>(from.tv_nsec));
}

// `blocks` times 8 adds, each waiting for the one before. A register step, not an immediate:
// some cores fold a small immediate add at rename and break the chain's one cycle an add.
void add_chain(unsigned long long blocks) {
    unsigned long long value = 0;
    const unsigned long long step = 1;
    asm volatile(
        "1:\n\t"
        "add %[step], %[value]\n\tadd %[step], %[value]\n\t"
        "add %[step], %[value]\n\tadd %[step], %[value]\n\t"
        "add %[step], %[value]\n\tadd %[step], %[value]\n\t"
        "add %[step], %[value]\n\tadd %[step], %[value]\n\t"
        "dec %[blocks]\n\tjnz 1b"
        : [value] "+r"(value), [blocks] "+r"(blocks)
        : [step] "r"(step)
        : "cc");
}

// The core's clock now, in GHz: the adds of the longer chain past the shorter over the ns it
// took them, each chain's ns the least of its tries (a try can only be slowed, by an interrupt
// or a slower clock, never sped up). 0 where a clock read failed.
double chain_clock() {
    std::int64_t least[2] = {INT64_MAX, INT64_MAX};
    for (int attempt = 0; attempt < CHAIN_TRIES; ++attempt) {
        for (int length = 0; length < 2; ++length) {
            timespec from{};
            timespec to{};
            if (state.real(CLOCK_MONOTONIC, &from) != 0) {
                return 0;
            }
            add_chain(CHAIN_ADDS[length] / ADDS_PER_BLOCK);
            if (state.real(CLOCK_MONOTONIC, &to) != 0) {
                return 0;
            }
            least[length] = std::min(least[length], nanos_between(from, to));
        }
    }
    const std::int64_t nanos = least[1] - least[0];
    if (nanos <= 0) {
        return 0;
    }
    return static_cast<double>(CHAIN_ADDS[1] - CHAIN_ADDS[0]) / static_cast<double>(nanos);
}

// The start of the longest run in [from, to) of `width`-byte elements, aligned to their width,
// that hold 1, where it is ARRAY_ELEMENTS long or longer; else null. The per-byte proof's clock
// (bench/controlled_clock.cpp, longest_fill) finds the arrays in the same way.
const unsigned char *array_start(const unsigned char *from, const unsigned char *to,
                                 std::size_t width) {
    const unsigned char *best = nullptr;
    std::size_t best_bytes = 0;
    const unsigned char *run_start = nullptr;
    const unsigned char *at =
        from + (width - reinterpret_cast<std::uintptr_t>(from) % width) % width;
    for (; at + width <= to; at += width) {
        std::uint32_t value = 0;  // little-endian: the element's value
        std::memcpy(&value, at, width);
        if (value != 1) {
            run_start = nullptr;
            continue;
        }
        if (run_start == nullptr) {
            run_start = at;
        }
        const auto bytes = static_cast<std::size_t>(at + width - run_start);
        if (bytes > best_bytes) {
            best = run_start;
            best_bytes = bytes;
        }
    }
    return best_bytes >= ARRAY_ELEMENTS * width ? best : nullptr;
}

// Region `index`'s (from 0) placement, found between `callers` and the stack's top.
long placement(long index, const unsigned char *callers) {
    const auto *top = static_cast<const unsigned char *>(__libc_stack_end);
    const unsigned char *start = array_start(callers, top, index % 2 == 0 ? 4 : 1);
    return start == nullptr
               ? -1
               : static_cast<long>(reinterpret_cast<std::uintptr_t>(start) % PLACEMENT_MODULUS);
}

std::uint64_t counted(const Region &region, int k) {
    return region.closed_counts.value[k] - region.opened_counts.value[k];
}

void write_all(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nobody to tell: the reader finds the record short
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// The record, built whole and written in one go at exit.
struct Record {
    char text[8192];
    std::size_t used;
};

char *tail(Record &record) { return record.text + record.used; }

std::size_t room(const Record &record) { return sizeof record.text - record.used; }

// Takes in what snprintf put at the tail; a record that would overflow stays cut short.
void advance(Record &record, int length) {
    if (length > 0) {
        record.used =
            std::min(sizeof record.text - 1, record.used + static_cast<std::size_t>(length));
    }
}

void write_clock(Record &record, double ghz) {
    if (ghz > 0) {
        advance(record, std::snprintf(tail(record), room(record), " %.4f", ghz));
    } else {
        advance(record, std::snprintf(tail(record), room(record), " -"));
    }
}

// " clock G1 G2 GHz estimated cycles E", and " clock changed" where G1 and G2 differ by more
// than the stated share of their mean.
void write_estimate(Record &record, const Region &region) {
    advance(record, std::snprintf(tail(record), room(record), " clock"));
    write_clock(record, region.clock_before);
    write_clock(record, region.clock_after);
    const bool known = region.readings_ok && region.clock_before > 0 && region.clock_after > 0;
    if (!known) {
        advance(record, std::snprintf(tail(record), room(record), " GHz estimated cycles -"));
        return;
    }
    const double mean = (region.clock_before + region.clock_after) / 2;
    const auto nanos = static_cast<double>(nanos_between(region.opened, region.closed));
    const bool changed =
        std::fabs(region.clock_before - region.clock_after) > mean * CLOCK_CHANGED_PERCENT / 100;
    advance(record, std::snprintf(tail(record), room(record), " GHz estimated cycles %.0f%s",
                                  nanos * mean, changed ? " clock changed" : ""));
}

// " placement P" or " placement -", to the end of the region's line.
void write_placement(Record &record, const Region &region) {
    if (region.placement < 0) {
        advance(record, std::snprintf(tail(record), room(record), " placement -\n"));
    } else {
        advance(record,
                std::snprintf(tail(record), room(record), " placement %ld\n", region.placement));
    }
}

}  // namespace

// libc declares the parameters under reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock_id, timespec *out) noexcept {
    if (!state.active) {
        return real_clock()(clock_id, out);
    }
    const long call = state.calls++;
    if (call / 2 >= MAX_REGIONS) {
        return state.real(clock_id, out);
    }
    Region &region = state.regions[call / 2];
    if (call % 2 == 0) {
        // Everything above this frame, up to the stack's top, is the callers' frames.
        const auto *callers = static_cast<const unsigned char *>(__builtin_frame_address(0));
        region.placement = placement(call / 2, callers);
        region.clock_before = chain_clock();
        if (state.counting) {
            read_counters(region.opened_counts);
        }
        const int result = state.real(clock_id, out);
        region.readings_ok = result == 0;
        if (result == 0) {
            region.opened = *out;
        }
        return result;
    }
    const int result = state.real(clock_id, out);
    if (state.counting) {
        read_counters(region.closed_counts);
    }
    region.readings_ok = region.readings_ok && result == 0;
    if (result == 0) {
        region.closed = *out;
    }
    region.clock_after = chain_clock();
    return result;
}

namespace {

// The fixed cost of one region, through the very entry point the program calls.
void calibrate() {
    ClockFunction volatile entry = clock_gettime;
    Counts least{};
    for (std::uint64_t &value : least.value) {
        value = UINT64_MAX;
    }
    for (int attempt = 0; attempt < CALIBRATION_TRIES; ++attempt) {
        state.calls = 0;
        timespec ignored{};
        (void)entry(CLOCK_MONOTONIC, &ignored);
        (void)entry(CLOCK_MONOTONIC, &ignored);
        for (int k = 0; k < COUNTERS; ++k) {
            least.value[k] = std::min(least.value[k], counted(state.regions[0], k));
        }
    }
    state.overhead = least;
    state.calls = 0;
    state.regions[0] = Region{};
}

__attribute__((constructor)) void start() {
    const char *out = std::getenv("REGION_COUNTERS_OUT");
    if (out == nullptr) {
        return;
    }
    (void)real_clock();
    state.out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (state.out_fd < 0) {
        return;
    }
    open_counters();
    state.active = true;
    if (state.counting) {
        calibrate();
    }
}

__attribute__((destructor)) void finish() {
    if (!state.active) {
        return;
    }
    state.active = false;
    static Record record;
    const bool ok = state.counting && !state.read_failed;
    if (state.counting && state.read_failed) {
        refuse("read", "counters", state.read_errno);
    }
    if (ok) {
        advance(record, std::snprintf(tail(record), room(record),
                                      "counters ok\noverhead cycles %llu instructions %llu\n",
                                      static_cast<unsigned long long>(state.overhead.value[0]),
                                      static_cast<unsigned long long>(state.overhead.value[1])));
    } else {
        advance(record,
                std::snprintf(tail(record), room(record), "counters refused %s\n", state.refusal));
    }
    advance(record,
            std::snprintf(tail(record), room(record),
                          "estimate clock by %llu and %llu dependent adds, least of %d tries; "
                          "clock changed above %g%%\n",
                          CHAIN_ADDS[0], CHAIN_ADDS[1], CHAIN_TRIES, CLOCK_CHANGED_PERCENT));
    const long regions = std::min(MAX_REGIONS, state.calls / 2);
    for (long number = 1; number <= regions; ++number) {
        const Region &region = state.regions[number - 1];
        char ns[24] = "-";
        if (region.readings_ok) {
            (void)std::snprintf(
                ns, sizeof ns, "%lld",
                static_cast<long long>(nanos_between(region.opened, region.closed)));
        }
        if (ok) {
            advance(record, std::snprintf(tail(record), room(record),
                                          "region %ld ns %s cycles %llu instructions %llu", number,
                                          ns, static_cast<unsigned long long>(counted(region, 0)),
                                          static_cast<unsigned long long>(counted(region, 1))));
        } else {
            advance(record, std::snprintf(tail(record), room(record),
                                          "region %ld ns %s cycles - instructions -", number, ns));
        }
        write_estimate(record, region);
        write_placement(record, region);
    }
    write_all(state.out_fd, record.text, record.used);
    close(state.out_fd);
}

}  // namespace
