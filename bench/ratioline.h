#pragma once

// The line every benchmark program ends its output with, after Google Benchmark's table and any lines of its
// own: the ratio of each of its comparisons, ours over the yardstick measured beside it in the same run, as
//   ratio ours/yardstick: 0.97 (what against what); 1.20 (...)
// and the program's exit status, which is 1 when a benchmark failed or no ratio was measured.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ratioline {

struct Record {
    std::vector<std::pair<std::string, double>> ratios; // in the order first recorded
    std::vector<std::string> failures;
};

inline Record& record()
{
    static Record kept;
    return kept;
}

// Keeps a comparison's ratio, ours / yardstick, unless the benchmark has failed. Google Benchmark may run a
// benchmark several times while it settles the iteration count: the last run's ratio, the one its table
// shows, replaces the earlier ones.
inline void keep(const std::string& comparison, double ratio)
{
    for (auto& [name, value] : record().ratios) {
        if (name == comparison) {
            value = ratio;
            return;
        }
    }
    record().ratios.emplace_back(comparison, ratio);
}

inline void keep(const benchmark::State& state, const std::string& comparison, double ratio)
{
    if (!state.error_occurred())
        keep(comparison, ratio);
}

// A failure, for the last line and the exit status.
inline void fail(const std::string& why) { record().failures.push_back(why); }

// State::SkipWithError, remembered for the last line and the exit status.
inline void skip(benchmark::State& state, const std::string& why)
{
    fail(why);
    state.SkipWithError(why.c_str());
}

// Prints the last line; returns the exit status.
inline int finish()
{
    std::string line = "ratio ours/yardstick:";
    bool ok = !record().ratios.empty() && record().failures.empty();
    const char* separator = " ";
    for (const auto& [comparison, ratio] : record().ratios) {
        char value[32];
        std::snprintf(value, sizeof value, "%#.3g", ratio);
        line += separator + std::string(value) + " (" + comparison + ")";
        separator = "; ";
        ok = ok && std::isfinite(ratio);
    }
    if (record().ratios.empty())
        line += " none measured";
    for (const std::string& why : record().failures)
        line += "; FAILED: " + why;
    std::fflush(stderr);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

} // namespace ratioline
