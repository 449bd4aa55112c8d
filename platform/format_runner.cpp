/*
 * Keeps the process-wide runner pointer in an atomic, so installing one and fetching its
 * predecessor is one step.
 */
#include "platform/format_runner.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<FormatRunner*> g_runner{nullptr};
}  // namespace

FormatRunner* SetFormatRunner(FormatRunner* runner) { return g_runner.exchange(runner); }
FormatRunner* CurrentFormatRunner() { return g_runner.load(); }

}  // namespace platform
