// Events of the port over kernel32.
#include "os/win32/event_object.h"

#include <memory>

#include "os/port.h"
#include "os/win32/unique_handle.h"
#include "os/win32/wait_for_handle.h"
#include "os/win32/windows_api.h"

namespace plx::os {

namespace {

HANDLE HandleOf(EventHandle event) { return event == nullptr ? nullptr : event->handle.get(); }

bool RefuseNullEvent() {
  ::SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

EventHandle CreateEvent(bool manualReset, bool initialState) {
  auto object = std::make_unique<EventObject>();
  object->handle.reset(::CreateEventA(nullptr, manualReset, initialState, nullptr));
  if (!object->handle) return nullptr;
  return object.release();
}

bool SetEvent(EventHandle event) {
  if (event == nullptr) return RefuseNullEvent();
  return ::SetEvent(HandleOf(event)) != FALSE;
}

bool ResetEvent(EventHandle event) {
  if (event == nullptr) return RefuseNullEvent();
  return ::ResetEvent(HandleOf(event)) != FALSE;
}

WaitResult WaitForEvent(EventHandle event, uint32_t ms) {
  return win32::WaitForHandle(HandleOf(event), ms);
}

void CloseEvent(EventHandle event) { delete event; }

}  // namespace plx::os
