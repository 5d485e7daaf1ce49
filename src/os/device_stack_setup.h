// How a build chooses its device stack when the library starts and none is
// active yet: the product uses the system's, the lab builds the lab's.
#pragma once

namespace plx::os {

// Makes a device stack active when none is; false when none can be had.
// Called by the start on the host thread, under the start's lock.
bool PrepareDeviceStack();

}  // namespace plx::os
