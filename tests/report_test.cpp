// Runs the built benchmark as a process and checks what it writes and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Stdout { captured, dev_full, closed };

struct Outcome {
    int status;  // exit status, when the process exited
    int signal;  // the signal that ended it, or 0 when it exited
    std::string out;
    std::string err;
};

// What the child does when the test cannot set it up: not a status the program uses.
constexpr int SETUP_FAILED = 125;

testing::AssertionResult exited_with(const Outcome &outcome, int expected) {
    if (outcome.signal != 0) {
        return testing::AssertionFailure()
               << "killed by signal " << outcome.signal << " (" << strsignal(outcome.signal) << ")";
    }
    if (outcome.status != expected) {
        return testing::AssertionFailure()
               << "exited with status " << outcome.status << ", expected " << expected;
    }
    return testing::AssertionSuccess();
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "struct_array_traverse_test.XXXXXX");
        const char *made = mkdtemp(pattern.data());
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = made;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    [[nodiscard]] std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// In the child: `fd` becomes `target`, or the child ends with SETUP_FAILED and says why.
void redirect(int fd, int target, const char *what) {
    if (fd < 0 || dup2(fd, target) < 0) {
        std::perror(what);
        _exit(SETUP_FAILED);
    }
    close(fd);
}

Outcome run(const std::string &program, const std::vector<std::string> &args = {},
            const std::vector<std::pair<std::string, std::string>> &env = {},
            Stdout mode = Stdout::captured) {
    const TempDir dir;
    const std::string out_path = dir.file("out");
    const std::string err_path = dir.file("err");

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return Outcome{-1, 0, "", ""};
    }
    if (pid == 0) {
        redirect(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO,
                 err_path.c_str());
        if (mode == Stdout::closed) {
            close(STDOUT_FILENO);
        } else {
            const char *target = mode == Stdout::dev_full ? "/dev/full" : out_path.c_str();
            redirect(open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO, target);
        }
        for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::perror(program.c_str());
        _exit(SETUP_FAILED);
    }
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) != pid) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return Outcome{-1, 0, "", ""};
    }
    Outcome outcome{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
                    WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0,
                    mode == Stdout::captured ? slurp(out_path) : "", slurp(err_path)};
    if (outcome.signal == 0 && outcome.status == SETUP_FAILED) {
        ADD_FAILURE() << "could not start " << program << ": " << outcome.err;
    }
    return outcome;
}

// ---- The report, on the real clock -----------------------------------------------------

const char *const REPORT =
    "int\\[1000\\] average traversal \\(ns\\): (0|[1-9][0-9]*)\n"
    "char\\[1000\\] average traversal \\(ns\\): (0|[1-9][0-9]*)\n";

// Names each parameterised case after its table row.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &tested) {
    return tested.param.name;
}

struct Build {
    const char *name;
    const char *program;
};

void PrintTo(const Build &build, std::ostream *os) { *os << build.name; }

class Report : public testing::TestWithParam<Build> {};

TEST_P(Report, IsTwoLinesIntFirstAndNothingElse) {
    const Outcome outcome = run(GetParam().program);
    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(REPORT))) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

TEST_P(Report, IgnoresArguments) {
    const Outcome outcome = run(GetParam().program, {"--help", "-n", "5", ""});
    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_TRUE(std::regex_match(outcome.out, std::regex(REPORT))) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Report,
                         testing::Values(Build{"Default", PROGRAM},
                                         Build{"AsanUbsan", SANITIZED_PROGRAM}),
                         case_name<Build>);

// ---- The report, on a scripted clock ---------------------------------------------------

struct Scripted {
    Outcome outcome;
    std::string clock_ids;  // one line per read
};

Scripted run_on_clock(const std::string &readings, const std::string &fail_at = "",
                      const std::string &fail_errno = "") {
    const TempDir dir;
    const std::string log = dir.file("clock_ids");
    std::vector<std::pair<std::string, std::string>> env{{"LD_PRELOAD", CONTROLLED_CLOCK},
                                                         {"CONTROLLED_CLOCK_READINGS", readings},
                                                         {"CONTROLLED_CLOCK_LOG", log}};
    if (!fail_at.empty()) {
        env.emplace_back("CONTROLLED_CLOCK_FAIL_AT", fail_at);
    }
    if (!fail_errno.empty()) {
        env.emplace_back("CONTROLLED_CLOCK_FAIL_ERRNO", fail_errno);
    }
    Outcome outcome = run(PROGRAM, {}, env);
    return Scripted{std::move(outcome), slurp(log)};
}

struct ClockCase {
    const char *name;
    const char *readings;  // int start, int end, char start, char end
    const char *int_ns;
    const char *char_ns;
};

const ClockCase CLOCK_CASES[] = {
    // 999 ns over 1000 passes is 0.999 ns a pass; 1999 is 1.999: the mean truncates.
    {"TruncatesNeverRounds", "5:0 5:999 5:1000 5:2999", "0", "1"},
    // Seconds scale by 10^9, nanoseconds add unscaled, across a second boundary.
    {"CrossesSecondBoundary", "7:999999999 9:1 9:999999999 10:999", "1000000", "1"},
    // Ten hours and two hours, from a clock that has run for a day: still exact.
    {"HoursAreExact", "0:0 36000:123456789 86400:0 93600:999999999", "36000123456", "7200999999"},
    // Different elapsed times land on their own lines, int first.
    {"EachMeasurementOnItsLine", "1:0 1:5000000 2:0 2:7000000", "5000", "7000"},
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class ClockArithmetic : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockArithmetic, PrintsTheMeanOfOnePass) {
    const ClockCase &c = GetParam();
    const Scripted run = run_on_clock(c.readings);
    EXPECT_TRUE(exited_with(run.outcome, 0));
    EXPECT_EQ(run.outcome.out, std::string("int[1000] average traversal (ns): ") + c.int_ns +
                                   "\nchar[1000] average traversal (ns): " + c.char_ns + "\n");
    EXPECT_EQ(run.outcome.err, "");
    // Two reads per measurement, every one of the monotonic clock.
    const std::string monotonic = std::to_string(CLOCK_MONOTONIC) + "\n";
    EXPECT_EQ(run.clock_ids, monotonic + monotonic + monotonic + monotonic);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockArithmetic, testing::ValuesIn(CLOCK_CASES),
                         case_name<ClockCase>);

// ---- Failures are reported, never printed as results -----------------------------------

const char *const ONE_LINE_ERROR = "struct_array_traverse: [a-z_ ]+(: [^\n]+)?\n";

// Status 1, and one line on stderr that says `what`.
void expect_one_line_failure(const Outcome &outcome, const std::string &what) {
    EXPECT_TRUE(exited_with(outcome, 1));
    EXPECT_TRUE(std::regex_match(outcome.err, std::regex(ONE_LINE_ERROR))) << outcome.err;
    EXPECT_NE(outcome.err.find(what), std::string::npos) << outcome.err;
}

struct ClockFailureCase {
    const char *name;
    int failing_read;
    int fail_errno;       // what the failing read leaves in errno
    const char *message;  // the whole of stderr
};

void PrintTo(const ClockFailureCase &c, std::ostream *os) { *os << c.name; }

const ClockFailureCase CLOCK_FAILURE_CASES[] = {
    // Each of the four reads: both ends of both measurements.
    {"IntStart", 1, EINVAL, "struct_array_traverse: clock_gettime: Invalid argument\n"},
    {"IntEnd", 2, EINVAL, "struct_array_traverse: clock_gettime: Invalid argument\n"},
    {"CharStart", 3, EINVAL, "struct_array_traverse: clock_gettime: Invalid argument\n"},
    {"CharEnd", 4, EINVAL, "struct_array_traverse: clock_gettime: Invalid argument\n"},
    // The cause is the read's own errno, not a fixed text.
    {"IntEndEperm", 2, EPERM, "struct_array_traverse: clock_gettime: Operation not permitted\n"},
    // No errno, no cause: never "Success".
    {"IntStartNoErrno", 1, 0, "struct_array_traverse: clock_gettime\n"},
    {"CharEndNoErrno", 4, 0, "struct_array_traverse: clock_gettime\n"},
};

class ClockFailure : public testing::TestWithParam<ClockFailureCase> {};

TEST_P(ClockFailure, StopsWithStatusOneAndNoReport) {
    const ClockFailureCase &c = GetParam();
    const Scripted run = run_on_clock("1:0 2:0 3:0 4:0", std::to_string(c.failing_read),
                                      std::to_string(c.fail_errno));
    EXPECT_TRUE(exited_with(run.outcome, 1));
    EXPECT_EQ(run.outcome.err, c.message);
    EXPECT_EQ(run.outcome.out, "");
    // Nothing reads the clock after the failure.
    EXPECT_EQ(std::count(run.clock_ids.begin(), run.clock_ids.end(), '\n'), c.failing_read);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockFailure, testing::ValuesIn(CLOCK_FAILURE_CASES),
                         case_name<ClockFailureCase>);

struct BackwardsCase {
    const char *name;
    const char *readings;
};

void PrintTo(const BackwardsCase &c, std::ostream *os) { *os << c.name; }

class ClockBackwards : public testing::TestWithParam<BackwardsCase> {};

// The unsigned difference would wrap to about 1.8e16 ns a pass: a fault, never a result.
TEST_P(ClockBackwards, StopsWithStatusOneAndNoReport) {
    const Scripted run = run_on_clock(GetParam().readings);
    expect_one_line_failure(run.outcome, "CLOCK_MONOTONIC went backwards");
    EXPECT_EQ(run.outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockBackwards,
    testing::Values(BackwardsCase{"IntByOneNanosecond", "5:1000 5:999 6:0 6:5"},
                    BackwardsCase{"CharAcrossASecond", "5:0 5:7 6:0 5:999999999"}),
    case_name<BackwardsCase>);

struct WriteCase {
    const char *name;
    Stdout mode;
    const char *reason;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class WriteFailure : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteFailure, StopsWithStatusOneAndOneLine) {
    expect_one_line_failure(run(PROGRAM, {}, {}, GetParam().mode),
                            std::string("write error: ") + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, WriteFailure,
    testing::Values(WriteCase{"DevFull", Stdout::dev_full, "No space left on device"},
                    WriteCase{"Closed", Stdout::closed, "Bad file descriptor"}),
    case_name<WriteCase>);

}  // namespace
