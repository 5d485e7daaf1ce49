/*
 * Keeps the registered callbacks in a list and turns a device event into a record that it hands to
 * them in turn. HandleMessage is the entry: a registration message carries a heap pair that is
 * copied into the list or matched against it, while a notification carries an event that
 * BuildRecord completes with texts from the device's session. One recursive lock covers list
 * changes and the whole round of calls, so another thread's change waits until the round ends.
 */
#include "core/notification_window.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/text_field.h"
#include "core/worker_thread.h"
#include "session/device_event.h"
#include "session/session_iterator.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "thread";
constexpr size_t kExceptionTextSize = 255;  // with its NUL

// The callback's address as the 32-bit value the log shows.
unsigned Address(ClientCallback callback) {
  // On a 64-bit build only the low half remains: 0x7FF612345678 is logged as 0x12345678.
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback));
}

}  // namespace

NotificationWindow::~NotificationWindow() { ReleaseCallbacks(); }

void NotificationWindow::ReleaseCallbacks() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  callbacks_.clear();
}

bool NotificationWindow::HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                                       os::LResult& result) {
  const RegisteredMessages& messages = RegisteredMessages::Get();
  if (message == messages.regCallback) {
    const bool taken = OnRegisterCallback(wParam, reinterpret_cast<CallbackPair*>(lParam));
    // The sender frees the pair unless it reads kPairTaken, so this answer must match what
    // OnRegisterCallback did with it.
    result = taken ? kPairTaken : kPairNotTaken;
  } else if (message == messages.notification) {
    OnNotification(reinterpret_cast<const DeviceEvent*>(wParam));
    result = 0;
  } else {
    return false;
  }
  return true;
}

bool NotificationWindow::OnRegisterCallback(os::WParam add, CallbackPair* pair) {
  if (pair == nullptr) {
    PLX_ASSERT(false);
    return false;
  }
  PLX_ASSERT(pair->clientObject != 0 && pair->callback != nullptr);
  PLX_ASSERT(add == kRemoveCallback || add == kAddCallback);
  if (add == kAddCallback) {
    if (!AddCallback(*pair)) return false;  // the sender keeps the pair
  } else {
    RemoveCallback(*pair);
  }
  // The list holds copies, so the message's own pair can go. A removal frees it too, even when no
  // entry matched.
  delete pair;
  return true;
}

bool NotificationWindow::AddCallback(const CallbackPair& pair) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  try {
    // Duplicates are kept: a pair added twice is called twice per event and takes two removals.
    callbacks_.push_back(pair);
  } catch (const std::bad_alloc&) {
    return false;  // no entry: nothing is registered
  }
  PLX_LOG_INFO(kNoDeviceId, "Callback added, obj = (%#010x), f = (%#010x)",
               static_cast<unsigned>(pair.clientObject), Address(pair.callback));
  return true;
}

void NotificationWindow::RemoveCallback(const CallbackPair& pair) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->clientObject != pair.clientObject || it->callback != pair.callback) continue;
    callbacks_.erase(it);
    PLX_LOG_INFO(kNoDeviceId, "Callback removed, obj = (%#010x), f = (%#010x)",
                 static_cast<unsigned>(pair.clientObject), Address(pair.callback));
    // One removal takes out one entry; the erase has also made the iterator invalid, so the loop
    // could not step on from here.
    return;
  }
}

void NotificationWindow::OnNotification(const DeviceEvent* event) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Comes before the record is built, so that no session is searched when nobody is registered.
  if (callbacks_.empty()) return;
  if (event == nullptr) {
    PLX_ASSERT(false);
    return;
  }
  NotifyRecord record;
  BuildRecord(*event, record);
  for (const CallbackPair& entry : callbacks_) {
    // A thread that the stop gave up on (while it was in a callback) calls
    // no further one.
    if (WorkerThread::CallerAbandoned()) return;
    if (!CallCallback(entry, record)) continue;
    // The stop may have given up on this thread during the call just made, so the mark is read
    // again before logging.
    if (WorkerThread::CallerAbandoned()) return;
    PLX_LOG_INFO(kNoDeviceId, "Callback returned, obj = (%#010x), f = (%#010x)",
                 static_cast<unsigned>(entry.clientObject), Address(entry.callback));
  }
}

// The callback lives in the host's module: what it raises is caught here
// and logged, so that the lock is released and the next callback runs.
bool NotificationWindow::CallCallback(const CallbackPair& entry, NotifyRecord& record) {
  CallbackCall call{&entry, &record};
  uint32_t code = 0;
  try {
    // A false return falls through to the last log line, which shows the code stored here.
    if (os::CallGuarded(&RunCallback, &call, &code)) return true;
  } catch (const std::exception& error) {
    std::string text = error.what();
    if (text.size() > kExceptionTextSize - 1) text.resize(kExceptionTextSize - 1);
    PLX_LOG_ERROR(record.deviceId, "%s", text.c_str());
    return false;
  } catch (...) {
    PLX_LOG_ERROR(record.deviceId, "Callback threw an unknown exception");
    return false;
  }
  PLX_LOG_ERROR(record.deviceId, "Callback raised exception (%#010x)", static_cast<unsigned>(code));
  return false;
}

// Unpacks the two arguments that CallCallback put behind one pointer. The pack lies on its stack,
// so the context is valid only until CallGuarded returns.
void NotificationWindow::RunCallback(void* context) {
  const auto* call = static_cast<CallbackCall*>(context);
  call->entry->callback(call->entry->clientObject, call->record);
}

void NotificationWindow::BuildRecord(const DeviceEvent& event, NotifyRecord& record) {
  // Clears the padding as well, and leaves both product texts empty when no session is found
  // below.
  std::memset(&record, 0, sizeof record);
  record.deviceId = event.deviceId;
  CopyText(record.devicePath, event.devicePath);
  record.interfaceClass = event.interfaceClass;
  record.eventType = event.eventType;
  record.firstWord = event.firstWord;
  if (event.deviceId == kNoDeviceId) return;
  SessionIterator sessions;
  if (sessions.FindById(event.deviceId) && sessions.Get() != nullptr) {
    CopyText(record.productText, sessions.Get()->GetProductText());
    CopyText(record.pidText, sessions.Get()->GetPidText());
  }
}

}  // namespace plx
