// Preloaded into the benchmark (LD_PRELOAD) in place of libc's clock_gettime.
//
//   CONTROLLED_CLOCK_READINGS  "SEC:NSEC SEC:NSEC ..." handed out in order; unset: the real clock
//   CONTROLLED_CLOCK_FAIL_AT   the 1-based read that fails with EINVAL
//   CONTROLLED_CLOCK_LOG       file that gets each read's clock id, one per line
//
// Under callgrind (--collect-atstart=no) the odd reads switch collection on as their last act
// and the even reads switch it off and dump as their first, so each dump counts exactly what
// runs between one pair of reads. Outside valgrind the client requests do nothing.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int MAX_READINGS = 16;

struct Script {
    timespec readings[MAX_READINGS];
    int reading_count;
    long fail_at;
    int log_fd;
    long calls;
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

}  // namespace

// libc declares the parameters under reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int clock_gettime(clockid_t clock_id, timespec *out) {
    const bool closing = script().calls % 2 == 1;
    if (closing) {
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS;
    }
    const int result = read_clock(clock_id, out);
    if (!closing) {
        CALLGRIND_TOGGLE_COLLECT;
    }
    return result;
}
