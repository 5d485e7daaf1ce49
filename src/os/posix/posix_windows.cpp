// Hidden windows, their messages and timers, over per-thread queues.
#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>

#include "os/port.h"
#include "os/posix/posix_faults.h"
#include "os/posix/thread_queue.h"
#include "os/posix/window_table.h"

namespace plx::os {
namespace {

using posix::PumpResult;
using posix::SentMessage;
using posix::ThreadQueue;
using posix::WindowRecord;
using posix::WindowTable;

constexpr uint32_t kErrorAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

std::shared_ptr<WindowRecord> FindWindow(WindowHandle window) {
  auto record = WindowTable::Instance().Find(window);
  if (!record) SetLastError(kErrorInvalidWindowHandle);
  return record;
}

// Windows refuses these calls on a window of another thread.
std::shared_ptr<WindowRecord> FindOwnWindow(WindowHandle window) {
  auto record = FindWindow(window);
  if (record && record->owner.get() != ThreadQueue::CurrentIfAny()) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return record;
}

struct RegisteredMessages {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> numbers;  // by lower-case name
  uint32_t next = kFirstRegisteredMessage;
};

// An ordinary static: nothing registers a message while the process exits,
// and a library that is loaded and unloaded must give its table back.
RegisteredMessages& Registered() {
  static RegisteredMessages registered;
  return registered;
}

}  // namespace

WindowHandle CreateHiddenWindow(WindowProcedure* procedure) {
  if (procedure == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (posix::WindowCreationRefused()) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  auto record = std::make_shared<WindowRecord>();
  record->procedure = procedure;
  record->owner = ThreadQueue::Current();
  const WindowHandle handle = WindowTable::Instance().Insert(record);
  if (!record->owner->AddWindow(record)) {
    record->owner->DestroyWindow(record);
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return handle;
}

bool DestroyWindow(WindowHandle window) {
  auto record = FindOwnWindow(window);
  if (!record) return false;
  if (!record->owner->DestroyWindow(record)) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  return true;
}

bool IsWindow(WindowHandle window) { return WindowTable::Instance().Find(window) != nullptr; }

LResult DefaultWindowProcedure(WindowHandle, uint32_t, WParam, LParam) { return 0; }

int GetMessage(Message* msg, WindowHandle window) {
  if (msg == nullptr) return -1;
  switch (ThreadQueue::Current()->Pump(window, msg, std::nullopt)) {
    case PumpResult::kMessage:
      return 1;
    case PumpResult::kQuit:
      return 0;
    default:
      SetLastError(kErrorInvalidWindowHandle);
      return -1;
  }
}

int WaitMessage(Message* msg, WindowHandle window, uint32_t timeoutMs) {
  if (msg == nullptr) return -1;
  switch (ThreadQueue::Current()->Pump(window, msg, posix::DeadlineAfter(timeoutMs))) {
    case PumpResult::kMessage:
    case PumpResult::kQuit:
      return 1;
    case PumpResult::kTimeout:
      return 0;
    default:
      SetLastError(kErrorInvalidWindowHandle);
      return -1;
  }
}

LResult DispatchMessage(const Message& msg) {
  auto record = FindOwnWindow(msg.window);
  if (!record) return 0;
  return record->procedure->OnMessage(msg.window, msg.message, msg.wParam, msg.lParam);
}

bool PostMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) {
  auto record = FindWindow(window);
  if (!record) return false;
  if (!record->owner->Post(*record, Message{window, message, wParam, lParam})) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  return true;
}

LResult SendMessage(WindowHandle window, uint32_t message, WParam wParam, LParam lParam) {
  auto record = FindWindow(window);
  if (!record) return 0;
  if (record->owner.get() == ThreadQueue::CurrentIfAny()) {
    return record->procedure->OnMessage(window, message, wParam, lParam);
  }
  auto self = ThreadQueue::Current();
  auto sent = std::make_shared<SentMessage>();
  sent->window = record;
  sent->message = Message{window, message, wParam, lParam};
  sent->sender = self;
  if (!record->owner->Deliver(sent)) {
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  return self->AwaitReply(sent);
}

uint32_t RegisterWindowMessage(const char* name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  RegisteredMessages& registered = Registered();
  std::lock_guard lock(registered.mutex);
  auto it = registered.numbers.find(key);
  if (it != registered.numbers.end()) return it->second;
  if (registered.next > kLastRegisteredMessage) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  const uint32_t number = registered.next++;
  registered.numbers.emplace(std::move(key), number);
  return number;
}

bool SetTimer(WindowHandle window, std::uintptr_t id, uint32_t ms) {
  auto record = FindOwnWindow(window);
  if (!record) return false;
  if (!record->owner->SetTimer(*record, id, ms)) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  return true;
}

bool KillTimer(WindowHandle window, std::uintptr_t id) {
  auto record = FindOwnWindow(window);
  return record && record->owner->KillTimer(*record, id);
}

}  // namespace plx::os
