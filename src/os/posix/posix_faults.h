// The fault switches as the POSIX hooks consume them (kept in posix_misc.cpp).
#pragma once

namespace plx::os::posix {

// Whether the next StartThread may succeed; counts a permitted start down.
bool TakeThreadStartPermit();
bool WindowCreationRefused();
bool SocketStartupRefused();

}  // namespace plx::os::posix
