// The drive's own record of being run: a simulated drive tells a process-wide listener, by its
// drive key (see identity_log.h), each time a production run reaches it. A run is what sends the
// flash interface test; the drive counts it once from the start of the diagnostic firmware that
// received it, so one run is one record whatever the test's loops. A drive whose run ends before
// that test (its firmware does not load, a step before it fails) records no run.
#pragma once

#include <functional>
#include <string>

namespace simdrive {

// Called on the thread of the command that reached the drive, under the drive's lock: it must not
// call the drive. nullptr: nobody listens.
using RunListener = std::function<void(const std::string& drive_key)>;
void SetRunListener(RunListener listener);
void RecordRun(const std::string& drive_key);

}  // namespace simdrive
