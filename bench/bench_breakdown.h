#pragma once
// Where a timed operation's time goes: the steps the program marks (core/timing.h),
// collected while a run is timed and printed for the median run.

#include "core/timing.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kivo::benchmarks {

using timing::Clock;

struct Mark {
    const char *step;
    QString detail;
    Clock::time_point begin, end;
};

inline std::vector<Mark> &marks()
{
    static std::vector<Mark> all;
    return all;
}

inline void record(const char *step, const QString &detail, Clock::time_point begin, Clock::time_point end)
{
    marks().push_back({step, detail, begin, end});
}

// One toggle: how long it took and the steps that began during it.
struct Run {
    double ms = 0;
    Clock::time_point from;
    std::vector<Mark> steps;
};

inline double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The run whose time is the median (the upper one of an even count).
inline const Run &medianRun(const std::vector<Run> &runs)
{
    std::vector<const Run *> sorted;
    for (const Run &r : runs)
        sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(), [](const Run *a, const Run *b) { return a->ms < b->ms; });
    return *sorted[sorted.size() / 2];
}

inline void breakdown(const char *what, const Run &run)
{
    std::printf("\n%s, the median run (%.1f ms), ms from its start:\n", what, run.ms);
    std::printf("  %8s %8s  step\n", "begins", "takes");
    std::vector<Mark> steps = run.steps;
    std::stable_sort(steps.begin(), steps.end(), [](const Mark &a, const Mark &b) { return a.begin < b.begin; });
    const Clock::time_point until = run.from + std::chrono::nanoseconds(qint64(run.ms * 1e6));
    std::map<std::string, std::pair<int, double>> totals;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> covered; // outermost steps
    for (const Mark &m : steps) {
        int depth = 0;
        for (const Mark &o : steps) {
            if (&o != &m && o.begin <= m.begin && o.end >= m.end && (o.begin != m.begin || o.end != m.end || &o < &m))
                ++depth;
        }
        const QString label = QString(2 * depth, QLatin1Char(' ')) + QLatin1String(m.step) +
                              (m.detail.isEmpty() ? QString() : QStringLiteral("  ") + m.detail);
        std::printf("  %8.1f %8.1f  %s%s\n", msBetween(run.from, m.begin), msBetween(m.begin, m.end), qPrintable(label),
                    m.end > until ? "  (ends after the toggle)" : "");
        auto &t = totals[m.step];
        ++t.first;
        t.second += msBetween(m.begin, m.end);
        if (depth == 0)
            covered.emplace_back(m.begin, std::min(m.end, until));
    }
    // The time no step covers: our own work between the steps, and waits.
    double inSteps = 0;
    Clock::time_point reached = run.from;
    for (const auto &[b, e] : covered) {
        const Clock::time_point from = std::max(b, reached);
        if (e > from) {
            inSteps += msBetween(from, e);
            reached = e;
        }
    }
    std::printf("  by step:");
    for (const auto &[step, t] : totals)
        std::printf("  %s %dx %.1f;", step.c_str(), t.first, t.second);
    std::printf("\n  covered by steps %.1f ms, by none %.1f ms\n", inSteps, run.ms - inSteps);
}


// Ends a run that began at `from`: its time and the steps that began since.
inline double endRun(std::vector<Run> &runs, Clock::time_point from)
{
    Run run;
    run.from = from;
    run.ms = msBetween(from, Clock::now());
    for (const Mark &m : marks()) {
        if (m.begin >= from)
            run.steps.push_back(m);
    }
    marks().clear();
    runs.push_back(std::move(run));
    return runs.back().ms;
}

} // namespace kivo::benchmarks
