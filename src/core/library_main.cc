// Builds the Supervisor when the library is loaded, before the host can call
// the entry; unloading destroys it without stopping anything.
#include "core/supervisor.h"

namespace {
[[maybe_unused]] const bool kSupervisorBuilt = (plx::Supervisor::Instance(), true);
}  // namespace
