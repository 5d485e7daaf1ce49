#include "os/win32/window_class.h"

#include "os/win32/this_module.h"

namespace plx::os::win32 {
namespace {

constexpr char kClassName[] = "plx_core_hidden_window";

WindowProcedure* ProcedureOf(HWND window) {
  return reinterpret_cast<WindowProcedure*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
}

}  // namespace

const WindowClass& WindowClass::Instance() {
  static const WindowClass instance;
  return instance;
}

WindowClass::WindowClass() : instance_(ThisModule()) {
  WNDCLASSEXA description{};
  description.cbSize = sizeof(description);
  description.lpfnWndProc = &WindowClass::Forward;
  description.hInstance = instance_;
  description.lpszClassName = kClassName;
  atom_ = ::RegisterClassExA(&description);
  if (atom_ == 0) registrationError_ = ::GetLastError();
}

WindowClass::~WindowClass() {
  // Fails harmlessly while windows of the class still exist.
  if (atom_ != 0) ::UnregisterClassA(kClassName, instance_);
}

LPCSTR WindowClass::name() const { return kClassName; }

void WindowClass::Attach(HWND window, WindowProcedure* procedure) {
  ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(procedure));
}

LRESULT CALLBACK WindowClass::Forward(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The creation messages arrive before Attach and take the default path;
  // DestroyWindow detaches the procedure before the destruction messages.
  WindowProcedure* procedure = ProcedureOf(window);
  if (procedure == nullptr) return ::DefWindowProcA(window, message, wParam, lParam);
  return procedure->OnMessage(reinterpret_cast<WindowHandle>(window), message, wParam, lParam);
}

}  // namespace plx::os::win32
