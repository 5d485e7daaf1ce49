// The kernel event behind an os::EventHandle, which the OVERLAPPED of a
// device request must name so that the system sets it at completion.
#pragma once

#include "os/port.h"
#include "os/win32/unique_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os {

// What an EventHandle points at: the owned event HANDLE.
struct EventObject {
  win32::UniqueHandle handle;
};

}  // namespace plx::os

namespace plx::os::win32 {

static_assert(sizeof(EventObject) == sizeof(HANDLE));

inline HANDLE KernelEventOf(EventHandle event) {
  return event == nullptr ? nullptr : event->handle.get();
}

}  // namespace plx::os::win32
