// Hidden message windows of the port over user32.
#include "os/port.h"
#include "os/win32/fault_switches.h"
#include "os/win32/window_class.h"
#include "os/win32/windows_api.h"

namespace plx::os {
namespace {

// The rectangle (10,10)-(100,100) of every hidden window.
constexpr int kWindowX = 10;
constexpr int kWindowY = 10;
constexpr int kWindowWidth = 90;
constexpr int kWindowHeight = 90;
constexpr DWORD kNoStyle = 0;
constexpr DWORD kNoExtendedStyle = 0;
constexpr UINT kAllMessages = 0;

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

Message FromMsg(const MSG& msg) {
  return Message{reinterpret_cast<WindowHandle>(msg.hwnd), msg.message, msg.wParam, msg.lParam};
}

bool IsOwnedByThisThread(HWND window) {
  return ::IsWindow(window) &&
         ::GetWindowThreadProcessId(window, nullptr) == ::GetCurrentThreadId();
}

// GetMessage and PeekMessage filtered on a window of another thread would
// wait for messages that can never come; the hooks refuse them instead.
bool IsWindowOfThisThread(HWND window) {
  if (!IsOwnedByThisThread(window)) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// Milliseconds left of `timeoutMs` after `elapsed`; INFINITE stays INFINITE.
DWORD RemainingTime(uint32_t timeoutMs, DWORD elapsed) {
  if (timeoutMs == INFINITE) return INFINITE;
  return elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
}

}  // namespace

WindowHandle CreateHiddenWindow(WindowProcedure* procedure) {
  if (win32::FaultSwitches::Current().windowCreationFails) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const win32::WindowClass& windowClass = win32::WindowClass::Instance();
  if (!windowClass.registered()) {
    ::SetLastError(windowClass.registrationError());
    return 0;
  }
  HWND window = ::CreateWindowExA(kNoExtendedStyle, windowClass.name(), nullptr, kNoStyle, kWindowX,
                                  kWindowY, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                  windowClass.instance(), nullptr);
  if (window == nullptr) return 0;
  win32::WindowClass::Attach(window, procedure);
  return reinterpret_cast<WindowHandle>(window);
}

bool DestroyWindow(WindowHandle window) {
  HWND hwnd = ToHwnd(window);
  // The procedure hears what is posted and sent during the window's life; the
  // messages of its own destruction go to the default procedure, as those of
  // its creation do. Only the owner may destroy it, so only the owner detaches.
  if (IsOwnedByThisThread(hwnd)) win32::WindowClass::Attach(hwnd, nullptr);
  return ::DestroyWindow(hwnd) != FALSE;
}

bool IsWindow(WindowHandle window) { return ::IsWindow(ToHwnd(window)) != FALSE; }

LResult DefaultWindowProcedure(WindowHandle window, uint32_t message, WParam wParam,
                               LParam lParam) {
  return ::DefWindowProcA(ToHwnd(window), message, wParam, lParam);
}

int GetMessage(Message* msg, WindowHandle window) {
  HWND hwnd = ToHwnd(window);
  if (!IsWindowOfThisThread(hwnd)) return -1;
  MSG received{};
  const BOOL result = ::GetMessageA(&received, hwnd, kAllMessages, kAllMessages);
  if (result == -1) return -1;
  *msg = FromMsg(received);
  return result == FALSE ? 0 : 1;
}

int WaitMessage(Message* msg, WindowHandle window, uint32_t timeoutMs) {
  HWND hwnd = ToHwnd(window);
  if (!IsWindowOfThisThread(hwnd)) return -1;
  const DWORD start = ::timeGetTime();
  for (;;) {
    MSG received{};
    // Also handles the messages sent to this thread meanwhile.
    if (::PeekMessageA(&received, hwnd, kAllMessages, kAllMessages, PM_REMOVE)) {
      *msg = FromMsg(received);
      return 1;
    }
    const DWORD remaining = RemainingTime(timeoutMs, ::timeGetTime() - start);
    if (remaining == 0) return 0;
    // Wakes only for input that arrived since the last look at the queue, so
    // messages of the thread's other windows do not make this spin.
    if (::MsgWaitForMultipleObjects(0, nullptr, FALSE, remaining, QS_ALLINPUT) == WAIT_FAILED) {
      return -1;
    }
  }
}

LResult DispatchMessage(const Message& msg) {
  MSG dispatched{};
  dispatched.hwnd = ToHwnd(msg.window);
  dispatched.message = msg.message;
  dispatched.wParam = msg.wParam;
  dispatched.lParam = msg.lParam;
  dispatched.time = static_cast<DWORD>(::GetMessageTime());
  ::TranslateMessage(&dispatched);
  return ::DispatchMessageA(&dispatched);
}

bool PostMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) {
  return ::PostMessageA(ToHwnd(window), message, wParam, lParam) != FALSE;
}

LResult SendMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) {
  HWND hwnd = ToHwnd(window);
  const LRESULT result = ::SendMessageA(hwnd, message, wParam, lParam);
  // An owner that ends before handling the message leaves another code
  // behind (Wine: ERROR_ACCESS_DENIED); the window is gone all the same.
  if (result == 0 && !::IsWindow(hwnd)) ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return result;
}

uint32_t RegisterWindowMessage(const char* name) { return ::RegisterWindowMessageA(name); }

bool SetTimer(WindowHandle window, std::uintptr_t id, uint32_t ms) {
  HWND hwnd = ToHwnd(window);
  // Without a window, SetTimer would make a thread timer that no filtered
  // GetMessage ever returns; and a timer belongs to the window's own thread
  // (Wine does not check that).
  if (!IsWindowOfThisThread(hwnd)) return false;
  return ::SetTimer(hwnd, id, ms, nullptr) != 0;
}

bool KillTimer(WindowHandle window, std::uintptr_t id) {
  return ::KillTimer(ToHwnd(window), id) != FALSE;
}

}  // namespace plx::os
