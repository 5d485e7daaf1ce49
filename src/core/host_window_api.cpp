// Host messages on systems without a window system: a message window of the
// calling thread that the host waits on.
#ifndef _WIN32

#include "os/port.h"
#include "plx/plx_core.h"

namespace {

// The host reads its messages with PLX_WaitHostMessage; nothing is dispatched.
class HostWindowProcedure : public plx::os::WindowProcedure {
 public:
  plx::os::LResult OnMessage(plx::os::WindowHandle window, uint32_t message, plx::os::WParam wParam,
                             plx::os::LParam lParam) override {
    return plx::os::DefaultWindowProcedure(window, message, wParam, lParam);
  }
};

HostWindowProcedure hostProcedure;

}  // namespace

extern "C" {

PLX_API uintptr_t PLX_CreateHostWindow(void) { return plx::os::CreateHiddenWindow(&hostProcedure); }

PLX_API void PLX_DestroyHostWindow(uintptr_t window) { plx::os::DestroyWindow(window); }

PLX_API uint32_t PLX_RegisterMessage(const char* name) {
  return plx::os::RegisterWindowMessage(name);
}

PLX_API int PLX_WaitHostMessage(uintptr_t window, uint32_t timeoutMs, PlxHostMessage* message) {
  plx::os::Message received;
  const int got = plx::os::WaitMessage(&received, window, timeoutMs);
  if (got == 1 && message != nullptr) {
    message->window = received.window;
    message->message = received.message;
    message->wParam = received.wParam;
    message->lParam = received.lParam;
  }
  return got;
}

}  // extern "C"

#endif
