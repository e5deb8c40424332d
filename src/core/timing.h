#pragma once

#include <QString>

#include <atomic>
#include <chrono>

namespace kivo::timing {

// Where the time of a connect goes, for the benchmarks: the steps of a connect (requests,
// settings reads and writes, the engine's start, the proxy) mark when they begin and end.
// Nothing is recorded, and no detail text is made, unless a recorder is installed.
using Clock = std::chrono::steady_clock;
using Recorder = void (*)(const char *step, const QString &detail, Clock::time_point begin, Clock::time_point end);

// Installs `recorder` (null: none); not meant to change while steps run.
void setRecorder(Recorder recorder);

namespace detail {
inline std::atomic<Recorder> recorder{nullptr};
} // namespace detail

// One step, from its construction to its end. `step` must be a literal.
class Step {
public:
    explicit Step(const char *step) : m_step(step)
    {
        if (detail::recorder.load(std::memory_order_relaxed))
            m_begin = Clock::now();
    }
    // `makeDetail()` names what the step works on; called only while a recorder listens.
    template <typename MakeDetail>
    Step(const char *step, MakeDetail &&makeDetail) : Step(step)
    {
        if (m_begin != Clock::time_point{})
            m_detail = makeDetail();
    }
    ~Step() { end(); }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

    // Ends the step before its scope does; later calls do nothing.
    void end()
    {
        if (m_begin == Clock::time_point{})
            return;
        if (const Recorder r = detail::recorder.load(std::memory_order_relaxed))
            r(m_step, m_detail, m_begin, Clock::now());
        m_begin = {};
    }

private:
    const char *m_step;
    QString m_detail;
    Clock::time_point m_begin{};
};

} // namespace kivo::timing
