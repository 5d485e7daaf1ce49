/*
 * Wraps one hidden window: each message goes to the derived HandleMessage first and, if not taken,
 * to the default procedure. Destroy clears the handle, so the destructor may safely repeat it.
 */
#include "core/thread_window.h"

namespace plx {

ThreadWindow::~ThreadWindow() { Destroy(); }

bool ThreadWindow::Create() {
  handle_ = os::CreateHiddenWindow(this);
  return handle_ != 0;
}

void ThreadWindow::Destroy() {
  if (handle_ != 0) os::DestroyWindow(handle_);
  handle_ = 0;
}

os::LResult ThreadWindow::OnMessage(os::WindowHandle window, uint32_t message, os::WParam wParam,
                                    os::LParam lParam) {
  os::LResult result = 0;
  if (HandleMessage(message, wParam, lParam, result)) return result;
  return os::DefaultWindowProcedure(window, message, wParam, lParam);
}

}  // namespace plx
