#pragma once

#include "os/port.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// The private window class of the library's hidden windows. Its window
// procedure forwards every message to the WindowProcedure kept in the
// window's user data. Registered once per process on first use, unregistered
// when the module unloads: Windows does not unregister the classes of a DLL,
// and a class left behind would point at code that is gone.
class WindowClass {
 public:
  static const WindowClass& Instance();

  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  ~WindowClass();

  bool registered() const { return atom_ != 0; }
  // Last error of the registration, for callers to report it again.
  DWORD registrationError() const { return registrationError_; }
  HINSTANCE instance() const { return instance_; }
  LPCSTR name() const;

  // From now on messages of `window` go to `procedure` (none: DefWindowProcA).
  static void Attach(HWND window, WindowProcedure* procedure);

 private:
  WindowClass();
  static LRESULT CALLBACK Forward(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HINSTANCE instance_ = nullptr;
  ATOM atom_ = 0;
  DWORD registrationError_ = ERROR_SUCCESS;
};

}  // namespace plx::os::win32
