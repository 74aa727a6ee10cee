// Reads valgrind lackey's memory trace (--trace-mem=yes) of the benchmark, with the controlled
// clock's marks in it, and counts how often each byte of the traversed array is loaded in each
// timed region.
//
//   count_loads PASSES WIDTH... < trace
//
// WIDTH is the element width of each measurement's array, in order. The array of a region is the
// part of the run of WIDTH-byte elements holding 1, found by the opening read on its callers'
// stack (F bytes), that was stored since the previous clock read: memory that only happens to
// hold ones is not the array. Sink is found by its own contract, not by its total: each pass
// loads it once and stores it once, so it is the location outside the array that the region
// loads exactly PASSES times and stores exactly PASSES times (a modify counts as both). Its value
// at the closing read comes from the words the clock lists as changed. For each region, one line:
//   region N width W fill F other-fill O array ADDR bytes B loads L elems-every-pass E
//   min-byte-loads M sinks S sink-values V,V...
// where O is the length of the run of the other width, E counts the elements whose every byte
// was loaded at least PASSES times, S the locations that keep sink's contract, and each V the
// value of one of them (sign-extended from its width), "unchanged" if it did not change in the
// region, or "unaligned" if it spans two words; "-" for none.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Region {
    int number = 0;
    std::size_t width = 0;
    std::uint64_t base = 0;
    std::vector<std::uint32_t> byte_loads;  // one per byte of the array
    std::size_t fill_bytes = 0;             // the run of ones the clock found
    std::size_t other_fill_bytes = 0;       // the run of the other width
    std::uint64_t loads = 0;
    // Loads and stores of each location outside the array, by (address << 8 | size).
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> accesses;
    std::map<std::uint64_t, std::int64_t> changed;  // the clock's changed words
};

struct Access {
    char kind;  // L load, S store, M modify (a load and a store)
    std::uint64_t address;
    std::uint64_t size;
};

// " L 1ffefff4e0,8": lackey's data access lines; false for anything else.
bool parse_access(const char *line, Access *access) {
    if (line[0] != ' ' || (line[1] != 'L' && line[1] != 'S' && line[1] != 'M') || line[2] != ' ') {
        return false;
    }
    char *end = nullptr;
    access->kind = line[1];
    access->address = std::strtoull(line + 3, &end, 16);
    if (*end != ',') {
        return false;
    }
    access->size = std::strtoull(end + 1, nullptr, 10);
    return true;
}

// The longest stretch of whole elements of the fill run [base, base + bytes) that the stores
// wrote: the fill run may reach into neighbouring bytes that happen to hold 1 too.
std::pair<std::uint64_t, std::size_t> stored_stretch(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> &stores, std::uint64_t base,
    std::size_t bytes, std::size_t width) {
    std::vector<bool> hit(bytes, false);
    for (const auto &[address, size] : stores) {
        for (std::uint64_t at = std::max(address, base);
             at < std::min(address + size, base + bytes); ++at) {
            hit[at - base] = true;
        }
    }
    std::pair<std::uint64_t, std::size_t> best{base, 0};
    std::size_t stretch = 0;
    for (std::size_t at = 0; at + width <= bytes; at += width) {
        const auto first = hit.begin() + static_cast<std::ptrdiff_t>(at);
        stretch = std::all_of(first, first + static_cast<std::ptrdiff_t>(width),
                              [](bool stored) { return stored; })
                      ? stretch + width
                      : 0;
        if (stretch > best.second) {
            best = {base + at + width - stretch, stretch};
        }
    }
    return best;
}

// Sink's value at the closing read, as text.
std::string sink_value(const Region &region, std::uint64_t address, std::uint64_t size) {
    const std::uint64_t word = address & ~std::uint64_t{7};
    const auto found = region.changed.find(word);
    if (found == region.changed.end() || address + size > word + 8 || size == 0) {
        return found == region.changed.end() ? "unchanged" : "unaligned";
    }
    std::uint64_t bits = static_cast<std::uint64_t>(found->second) >> (8 * (address - word));
    if (size < 8) {
        const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
        bits &= (sign << 1) - 1;
        bits = (bits ^ sign) - sign;
    }
    return std::to_string(static_cast<std::int64_t>(bits));
}

void print_region(const Region &region, std::uint32_t passes) {
    std::uint32_t min_loads = 0;
    std::size_t every_pass = 0;
    if (!region.byte_loads.empty()) {
        min_loads = *std::min_element(region.byte_loads.begin(), region.byte_loads.end());
        for (std::size_t elem = 0; elem < region.byte_loads.size() / region.width; ++elem) {
            const auto first =
                region.byte_loads.begin() + static_cast<std::ptrdiff_t>(elem * region.width);
            every_pass += std::all_of(first, first + static_cast<std::ptrdiff_t>(region.width),
                                      [passes](std::uint32_t n) { return n >= passes; })
                              ? 1
                              : 0;
        }
    }
    std::size_t sinks = 0;
    std::string values;
    for (const auto &[key, counts] : region.accesses) {
        if (counts.first == passes && counts.second == passes) {
            values += (sinks++ == 0 ? "" : ",") + sink_value(region, key >> 8, key & 0xff);
        }
    }
    std::printf(
        "region %d width %zu fill %zu other-fill %zu array %llx bytes %zu loads %llu "
        "elems-every-pass %zu min-byte-loads %u sinks %zu sink-values %s\n",
        region.number, region.width, region.fill_bytes, region.other_fill_bytes,
        static_cast<unsigned long long>(region.base), region.byte_loads.size(),
        static_cast<unsigned long long>(region.loads), every_pass, min_loads, sinks,
        values.empty() ? "-" : values.c_str());
}

// The trace read so far: the stores since the last clock read, and the region being counted.
class Counter {
public:
    Counter(std::uint32_t passes, std::vector<std::size_t> widths)
        : passes_(passes), widths_(std::move(widths)) {}

    void access(const Access &access) {
        if (access.kind != 'L') {
            stores_.emplace_back(access.address, access.size);
        }
        if (!in_region_) {
            return;
        }
        const bool load = access.kind != 'S';
        region_.loads += load ? 1 : 0;
        const std::uint64_t end = region_.base + region_.byte_loads.size();
        if (access.address < end && access.address + access.size > region_.base) {
            for (std::uint64_t at = std::max(access.address, region_.base);
                 load && at < std::min(access.address + access.size, end); ++at) {
                ++region_.byte_loads[at - region_.base];
            }
            return;
        }
        auto &[loads, stores] = region_.accesses[access.address << 8 | (access.size & 0xff)];
        loads += load ? 1 : 0;
        stores += access.kind != 'L' ? 1 : 0;
    }

    void mark(const char *mark) {
        if (const char *opens = std::strstr(mark, " opens ")) {
            // The 4-byte fill run, then the 1-byte one: address and length of each.
            std::uint64_t runs[4] = {};
            char *next = const_cast<char *>(opens + std::strlen(" opens "));
            for (std::uint64_t &number : runs) {
                number = std::strtoull(next, &next, 0);
            }
            const int number = region_.number + 1;
            region_ = Region{};
            region_.number = number;
            region_.width = widths_[std::min(widths_.size(), static_cast<std::size_t>(number)) - 1];
            const int run = region_.width == 4 ? 0 : 2;
            region_.fill_bytes = runs[run + 1];
            region_.other_fill_bytes = runs[3 - run];
            const auto [base, bytes] =
                stored_stretch(stores_, runs[run], region_.fill_bytes, region_.width);
            region_.base = base;
            region_.byte_loads.assign(bytes, 0);
            in_region_ = true;
            stores_.clear();
        } else if (std::strstr(mark, " closes") != nullptr) {
            in_region_ = false;
            stores_.clear();
        } else if (const char *word = std::strstr(mark, " word ")) {
            char *next = const_cast<char *>(word + std::strlen(" word "));
            const std::uint64_t address = std::strtoull(next, &next, 0);
            region_.changed[address] = std::strtoll(next, nullptr, 10);
        } else if (std::strstr(mark, " done") != nullptr) {
            print_region(region_, passes_);
        }
    }

private:
    std::uint32_t passes_;
    std::vector<std::size_t> widths_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stores_;  // since the last clock read
    Region region_;
    bool in_region_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: count_loads PASSES WIDTH... < lackey-trace\n");
        return 2;
    }
    std::vector<std::size_t> widths;
    for (int arg = 2; arg < argc; ++arg) {
        widths.push_back(std::strtoul(argv[arg], nullptr, 10));
    }
    Counter counter(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)),
                    std::move(widths));
    char *line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, stdin) > 0) {
        Access access{};
        if (line[0] == 'I') {
            continue;  // an instruction fetch: most of the trace, and not a data access
        }
        if (parse_access(line, &access)) {
            counter.access(access);
        } else if (const char *mark = std::strstr(line, "controlled_clock: read ")) {
            counter.mark(mark);
        }
    }
    std::free(line);
    return 0;
}
