// The port: the thin OS services the library runs on.
//
// Every hook has the meaning of the Windows call named beside it, and no more.
// src/os/win32/ implements them over user32/kernel32; src/os/posix/ implements
// them with pthreads and its own message queues so that everything above this
// header runs unchanged on Linux. Nothing above src/os/ includes an OS header.
//
// Threading notes use these words:
//   "any thread"    the hook is safe to call from any thread at any time;
//   "owner thread"  only the thread that created the object may call it;
//   "may block"     the call can wait for another thread or a timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plx::os {

// ---------------------------------------------------------------------------
// Basic types. Widths follow the Win32 ABI of the build: on the 32-bit DLL
// handles, WPARAM and LPARAM are 32 bits wide; on 64-bit builds they are
// pointer-sized.

using WindowHandle = std::uintptr_t;  // HWND; 0 is "no window"
using WParam = std::uintptr_t;        // WPARAM
using LParam = std::intptr_t;         // LPARAM
using LResult = std::intptr_t;        // LRESULT

constexpr uint32_t kWmTimer = 0x0113;         // WM_TIMER
constexpr uint32_t kWmQuit = 0x0012;          // WM_QUIT
constexpr uint32_t kWmDeviceChange = 0x0219;  // WM_DEVICECHANGE
constexpr uint32_t kWmUser = 0x0400;          // WM_USER
constexpr uint32_t kFirstRegisteredMessage = 0xC000;

constexpr uint32_t kErrorInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE
constexpr uint32_t kErrorNotEnoughMemory = 8;         // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kErrorInvalidHandle = 6;           // ERROR_INVALID_HANDLE
constexpr uint32_t kErrorFileNotFound = 2;            // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorDiskFull = 112;              // ERROR_DISK_FULL
constexpr uint32_t kErrorIoDevice = 1117;             // ERROR_IO_DEVICE

struct Message {  // MSG, without time and point
  WindowHandle window = 0;
  uint32_t message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

// ---------------------------------------------------------------------------
// Hidden message windows (user32).

// What a window calls for each message it is dispatched or sent. The object
// must outlive the window (destroy the window first).
class WindowProcedure {
 public:
  virtual LResult OnMessage(WindowHandle window, uint32_t message, WParam wParam,
                            LParam lParam) = 0;

 protected:
  ~WindowProcedure() = default;
};

// CreateWindowExA of a private window class: no extended style, no title,
// style 0 (hidden, not a child), rectangle (10,10)-(100,100), no parent, id 0.
// The window belongs to the calling thread: its posted messages, sent messages
// and timers are received only by that thread's GetMessage. Windows that a
// thread still owns when it ends are destroyed with it.
// Returns 0 on failure (last error set). Any thread; the caller becomes owner.
WindowHandle CreateHiddenWindow(WindowProcedure* procedure);

// DestroyWindow. Owner thread. Pending posted messages and timers of the
// window are discarded; afterwards IsWindow is false and posts to it fail.
bool DestroyWindow(WindowHandle window);

// IsWindow: whether the handle names a window that exists. Any thread.
bool IsWindow(WindowHandle window);

// DefWindowProcA for the messages a procedure does not handle: returns 0.
LResult DefaultWindowProcedure(WindowHandle window, uint32_t message, WParam wParam, LParam lParam);

// GetMessageA(msg, window, 0, 0): waits for the next posted message or due
// timer of `window` (messages of the calling thread's other windows stay
// queued). Messages sent to any window of the calling thread are handled
// while it waits. Returns a positive value for a message, 0 when the message
// is WM_QUIT, -1 when `window` is not a window of the calling thread.
// Owner thread; may block.
int GetMessage(Message* msg, WindowHandle window);

// MsgWaitForMultipleObjects + PeekMessageA(PM_REMOVE) on `window`: like
// GetMessage, but gives up after `timeoutMs`. Returns 1 with a message
// (WM_QUIT included), 0 on time-out, -1 when `window` is not a window of the
// calling thread. Owner thread; may block.
int WaitMessage(Message* msg, WindowHandle window, uint32_t timeoutMs);

// TranslateMessage + DispatchMessageA: calls the procedure of msg.window.
// WM_TIMER reaches the procedure like any other message. Owner thread.
LResult DispatchMessage(const Message& msg);

// PostMessageA: queues the message for the window's owner thread and returns
// at once. False when the window does not exist (last error 1400). Posting
// WM_QUIT makes the owner's GetMessage return 0 when it reaches it.
// Posted messages of one window are received in the order they were posted.
// Any thread.
bool PostMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam);

// SendMessageA: a window of the calling thread gets its procedure called
// directly; a window of another thread gets the message handled by its owner
// (inside that thread's GetMessage or SendMessage), and the caller waits,
// handling messages sent to its own windows meanwhile. Returns the
// procedure's result, or 0 when the window does not exist or its owner ends
// before handling it (last error 1400). Any thread; may block.
LResult SendMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam);

// RegisterWindowMessageA: a process-wide number from 0xC000 to 0xFFFF, the
// same for the same name (compared without regard to case). 0 on failure.
// Any thread.
uint32_t RegisterWindowMessage(const char* name);

// SetTimer(window, id, ms, NULL): from `ms` milliseconds on, the window's
// queue yields WM_TIMER with wParam = id (again every `ms` until KillTimer;
// a one-shot user calls KillTimer in its handler). Setting an id again
// restarts it. False when the window does not exist. Owner thread.
bool SetTimer(WindowHandle window, std::uintptr_t id, uint32_t ms);

// KillTimer. False when there is no such timer. Owner thread.
bool KillTimer(WindowHandle window, std::uintptr_t id);

// ---------------------------------------------------------------------------
// Threads (kernel32). A ThreadHandle is an owned reference to a thread: it
// stays valid after the thread has ended, until CloseThread.

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadProc = uint32_t (*)(void* argument);

constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE

enum class WaitResult { kSignaled, kTimeout, kFailed };

// CreateThread: runs `proc(argument)` on a new thread at normal priority with
// the default stack; the return value becomes the exit code. Returns null on
// failure; `id` receives the thread ID. Any thread.
ThreadHandle StartThread(ThreadProc proc, void* argument, uint32_t* id);

// WaitForSingleObject on the thread: kSignaled once it has ended (or was
// terminated), kTimeout after `ms`. Any thread; may block.
WaitResult WaitForThread(ThreadHandle thread, uint32_t ms);

// TerminateThread. On Windows the thread stops at once. POSIX cannot stop a
// thread safely from outside, so there the thread is abandoned instead: its
// handle reads as ended with `exitCode` at once; messages sent to its windows
// are released (their senders get 0); from then on its GetMessage returns -1
// (WaitMessage still gives what was already posted to its windows, then -1)
// and ThreadAbandoned() is true on it, so that it leaves its loop as soon as
// it gets control back, and nothing it still touches is freed under it (its
// caller keeps what the thread uses alive until it really ends).
// Any thread.
bool TerminateThread(ThreadHandle thread, uint32_t exitCode);

// What the library does with a worker that did not end when it was asked
// to: it gives up on it without stopping it from outside, since a thread
// stopped in the middle of a lock or of a heap call leaves that held for the
// rest of the process. The thread runs on to its natural end; the library's
// own mark keeps it from acting on the library meanwhile.
// Windows: nothing is done to the thread; its handle is signalled when it
// returns, and senders to its windows wait until their message is handled.
// POSIX: as TerminateThread above (the handle reads as ended with
// `exitCode`, senders are released, GetMessage returns -1 from then on).
// Any thread.
bool AbandonThread(ThreadHandle thread, uint32_t exitCode);

// GetExitCodeThread: kStillActive while it runs. Any thread.
bool GetThreadExitCode(ThreadHandle thread, uint32_t* code);

// CloseHandle on the thread handle; the thread itself runs on. Any thread.
void CloseThread(ThreadHandle thread);

// GetCurrentThreadId. Any thread.
uint32_t CurrentThreadId();

// Whether the calling thread was ended by TerminateThread or AbandonThread
// and is only still running because the OS did not stop it (always false on
// Windows).
bool ThreadAbandoned();

// Sleep. May block.
void Sleep(uint32_t ms);

// ---------------------------------------------------------------------------
// Calls into other modules.

using GuardedCall = void (*)(void* context);

// Calls `call(context)` and returns true when it returned. Windows (i686): the
// call runs under a structured-exception frame of its own, so that whatever
// it raises (a structured exception, or a C++ exception of another module's
// runtime, which Windows raises as one) unwinds the call's frames and comes
// back here: false, with the exception's code in *exceptionCode. Elsewhere
// the call is made directly and a C++ exception passes on to the caller, as
// it does on Windows when it was thrown with this module's own runtime.
// Any thread.
bool CallGuarded(GuardedCall call, void* context, uint32_t* exceptionCode);

// ---------------------------------------------------------------------------
// Events (kernel32 CreateEvent and friends).

struct EventObject;
using EventHandle = EventObject*;

// CreateEventA(NULL, manualReset, initialState, NULL); null on failure.
EventHandle CreateEvent(bool manualReset, bool initialState);
bool SetEvent(EventHandle event);
bool ResetEvent(EventHandle event);
// WaitForSingleObject on the event; an automatic-reset event is reset by the
// wait that it releases. May block.
WaitResult WaitForEvent(EventHandle event, uint32_t ms);
void CloseEvent(EventHandle event);

// ---------------------------------------------------------------------------
// Time, errors, module.

// GetTickCount / timeGetTime: milliseconds since an arbitrary start; wraps.
// Reads the tick source when one is set, else the system's clock.
uint32_t TickCount();

// The system's own millisecond clock, whatever TickCount reads.
uint32_t SystemTickCount();

// The clock TickCount reads: a lab build hands it the lab's, whose tick may
// move in coarse steps as the system timer's does. Null restores the
// system's. Any thread; the source must stay callable while it is set.
using TickSource = uint32_t (*)();
void SetTickSource(TickSource source);

// GetLastError / SetLastError: per thread.
uint32_t LastError();
void SetLastError(uint32_t code);

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};
// GetLocalTime, hours, minutes and seconds.
TimeOfDay LocalTimeOfDay();

// The directory of the library's own file (GetModuleFileNameW of the module
// that holds this code, converted to the single-byte code page), ending with
// the path separator; empty when it cannot be read.
std::string ModuleDirectory();

// ---------------------------------------------------------------------------
// Files the library keeps for itself (the log).

struct FileObject;
using FileHandle = FileObject*;

// CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
// OPEN_ALWAYS, ...): opens or creates, never truncates, and lets other
// processes read and write it at the same time. Null on failure.
FileHandle OpenSharedAppendFile(const std::string& path);
// SetFilePointer(end) + WriteFile + FlushFileBuffers: one write, on disk when
// it returns (fdatasync on POSIX). False on any failure. Any thread; may
// block for the disk.
bool AppendAndFlush(FileHandle file, const char* data, std::size_t size);
void CloseFile(FileHandle file);

// ---------------------------------------------------------------------------
// Private-profile (INI) files, with the Windows reading rules: sections and
// keys match without regard to case; blanks around keys and values are
// trimmed; one pair of surrounding quotes is removed from a value; lines
// starting with ';' are comments; results are cut to the buffer. A missing
// file reads as an empty file. Any thread; an edit of the file is seen by the
// next call.

// GetPrivateProfileStringA(section, key, default, buffer, size, path): the
// value (or the default) cut to size - 1 characters and NUL-terminated;
// returns the number of characters copied.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const std::string& path);

// GetPrivateProfileSectionA: the section's "key=value" lines, each ending
// with NUL, the list ending with a second NUL; returns the characters copied
// without the final NUL (size - 2 when the buffer was too small).
uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t size,
                                  const std::string& path);

// GetPrivateProfileSectionNamesA: the section names in file order, each ending
// with NUL, the list ending with a second NUL; returns as the section read.
uint32_t GetPrivateProfileSectionNames(char* buffer, uint32_t size, const std::string& path);

// ---------------------------------------------------------------------------
// Sockets.

// WSAStartup(version): true when the socket library is ready; `granted`
// (may be null) receives the version it agreed to (WSADATA.wVersion), which
// can be lower than the one asked for. Any thread.
bool StartSockets(uint16_t version, uint16_t* granted = nullptr);
// WSACleanup, once for every successful StartSockets.
void CleanupSockets();

// TCP client sockets over IPv4, blocking, each owned by its caller and used
// by one thread at a time. Failures set the socket error (SocketLastError),
// in Windows Sockets numbers on every build.

struct SocketObject;
using SocketHandle = SocketObject*;  // SOCKET; null stands for INVALID_SOCKET

constexpr uint32_t kWsaEConnReset = 10054;    // WSAECONNRESET
constexpr uint32_t kWsaETimedOut = 10060;     // WSAETIMEDOUT
constexpr uint32_t kWsaEConnRefused = 10061;  // WSAECONNREFUSED

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP). Null on failure. Any thread.
SocketHandle OpenTcpSocket();

// connect() to `address` (dotted IPv4 text) and `port`, giving up after
// `timeoutMs` (kWsaETimedOut). False on failure: kWsaEConnRefused when no one
// listens there. May block.
bool ConnectSocket(SocketHandle socket, const char* address, uint16_t port, uint32_t timeoutMs);

// send(): the bytes taken (possibly fewer than `size`), or -1 on failure.
// May block while the peer's window is full.
int32_t SendSocket(SocketHandle socket, const void* data, uint32_t size);

// send() without blocking, for as long as `timeoutMs` allows: the bytes
// taken (fewer than `size` when the peer's window stayed full), or -1 when
// none could go (kWsaETimedOut when the window stayed full throughout).
// May block, at most `timeoutMs`.
int32_t SendSocketWithin(SocketHandle socket, const void* data, uint32_t size, uint32_t timeoutMs);

// bind() to `address` (dotted IPv4 text) and `port` (0: the system picks a
// local port). False on failure (WSAEADDRNOTAVAIL for an address that is not
// the computer's). Any thread.
bool BindSocket(SocketHandle socket, const char* address, uint16_t port);

// setsockopt(SOL_SOCKET, SO_LINGER) with l_onoff = `on` and l_linger =
// `seconds`. With lingering off, closesocket returns at once and the system
// still delivers what was sent. False on failure. Any thread.
bool SetSocketLinger(SocketHandle socket, bool on, uint16_t seconds);

// select() on the one socket: kSignaled once it is readable (bytes came, or
// the peer closed or reset the connection) or, with `forWrite`, writable;
// kTimeout after `timeoutMs` (socket error kWsaETimedOut); kFailed on an
// error. May block.
WaitResult WaitSocket(SocketHandle socket, bool forWrite, uint32_t timeoutMs);

// One recv() of at most `capacity` bytes, once some have come within
// `timeoutMs`: the bytes received, 0 when the peer closed the connection,
// -1 on failure (kWsaETimedOut when nothing came in time). May block.
int32_t ReceiveSocket(SocketHandle socket, void* buffer, uint32_t capacity, uint32_t timeoutMs);

// closesocket(). Null is ignored. Any thread.
void CloseSocket(SocketHandle socket);

// WSAGetLastError: the calling thread's last socket error.
uint32_t SocketLastError();

// ---------------------------------------------------------------------------
// Fault injection, so that tests can make the OS refuse what it may refuse.
// Both builds honour them; nothing in the product sets them.

struct Faults {
  int threadStartsBeforeFailure = -1;  // StartThread succeeds this many times, then fails; -1 never
  bool socketStartupFails = false;     // StartSockets returns false
  bool windowCreationFails = false;    // CreateHiddenWindow returns 0
  bool fileWriteFails = false;  // AppendAndFlush writes nothing: false, last error 112 (disk full)
  bool fileFlushFails = false;  // AppendAndFlush writes, its flush fails: false, last error 1117
};
void SetFaults(const Faults& faults);
Faults CurrentFaults();

// ---------------------------------------------------------------------------
// Small owners for the handles above.

class UniqueEvent {
 public:
  UniqueEvent() = default;
  explicit UniqueEvent(EventHandle event) : event_(event) {}
  UniqueEvent(UniqueEvent&& other) noexcept : event_(other.release()) {}
  UniqueEvent& operator=(UniqueEvent&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueEvent(const UniqueEvent&) = delete;
  UniqueEvent& operator=(const UniqueEvent&) = delete;
  ~UniqueEvent() { reset(); }

  EventHandle get() const { return event_; }
  explicit operator bool() const { return event_ != nullptr; }
  EventHandle release() {
    EventHandle event = event_;
    event_ = nullptr;
    return event;
  }
  void reset(EventHandle event = nullptr) {
    if (event_ != nullptr) CloseEvent(event_);
    event_ = event;
  }

 private:
  EventHandle event_ = nullptr;
};

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SocketHandle socket) : socket_(socket) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { CloseSocket(socket_); }

  SocketHandle get() const { return socket_; }
  explicit operator bool() const { return socket_ != nullptr; }

 private:
  SocketHandle socket_ = nullptr;
};

class UniqueThread {
 public:
  UniqueThread() = default;
  explicit UniqueThread(ThreadHandle thread) : thread_(thread) {}
  UniqueThread(UniqueThread&& other) noexcept : thread_(other.release()) {}
  UniqueThread& operator=(UniqueThread&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueThread(const UniqueThread&) = delete;
  UniqueThread& operator=(const UniqueThread&) = delete;
  ~UniqueThread() { reset(); }

  ThreadHandle get() const { return thread_; }
  explicit operator bool() const { return thread_ != nullptr; }
  ThreadHandle release() {
    ThreadHandle thread = thread_;
    thread_ = nullptr;
    return thread;
  }
  void reset(ThreadHandle thread = nullptr) {
    if (thread_ != nullptr) CloseThread(thread_);
    thread_ = thread;
  }

 private:
  ThreadHandle thread_ = nullptr;
};

}  // namespace plx::os
