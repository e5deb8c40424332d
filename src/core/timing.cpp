/*
 * Installs the recorder that every timing Step checks when it begins and ends.
 */
#include "core/timing.h"

namespace kivo::timing {

void setRecorder(Recorder recorder)
{
    detail::recorder.store(recorder, std::memory_order_relaxed);
}

} // namespace kivo::timing
