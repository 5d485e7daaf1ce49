#include "core/logger.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/module_directory.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"

namespace plx {
namespace {

constexpr char kLogFileName[] = "plx_core.log";
constexpr uint32_t kDeviceMask = 0xFFFF;
constexpr size_t kLineEndRoom = 2;  // "\r\n"

// Numbers the loggers, so that a thread's cached name is never read by a
// later logger made at the same address.
std::atomic<uint64_t> nextLoggerNumber{1};

// The calling thread's name, as the logger numbered `logger` gives it. Of
// plain bytes: a thread-local that needs destroying would be destroyed at the
// thread's end, maybe after the host has unloaded the library.
struct CallerNameCache {
  uint64_t logger = 0;
  uint8_t length = 0;
  char name[31] = {};
};
static_assert(std::is_trivially_destructible_v<CallerNameCache>);
thread_local CallerNameCache tCallerName;

const char* KindLetter(int kind) {
  switch (kind) {
    case Logger::kInfo:
      return "I";
    case Logger::kWarning:
      return "W";
    case Logger::kError:
      return "E";
    case Logger::kAssert:
      return "A";
    default:
      return "(?)";
  }
}

std::string FormatText(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, needed);
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  std::vsnprintf(large.data(), large.size(), format, args);
  return std::string(large.data(), needed);
}

// Outside text (phone strings, host names) must not start a line of its own:
// control characters are written as escapes. Backslashes stay as they are,
// device paths are full of them.
void AppendEscaped(std::string& line, const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      line += hex;
    }
  }
}

}  // namespace

Logger::Logger(const ThreadNameSource& threadNames)
    : threadNames_(threadNames),
      number_(nextLoggerNumber.fetch_add(1, std::memory_order_relaxed)),
      commit_(*this, &WorkerThread::CallerAbandonedFlag) {}

Logger::~Logger() { CloseFile(); }

void Logger::CloseFile() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (file_ != nullptr) os::CloseFile(file_);
  file_ = nullptr;
}

#define PLX_LOGGER_FORWARD(kind, withLastError)                    \
  va_list args;                                                    \
  va_start(args, format);                                          \
  Log((kind), deviceId, tag, line, (withLastError), format, args); \
  va_end(args)

void Logger::Info(uint32_t deviceId, const char* tag, int line, const char* format, ...) {
  PLX_LOGGER_FORWARD(kInfo, false);
}

void Logger::Warning(uint32_t deviceId, const char* tag, int line, const char* format, ...) {
  PLX_LOGGER_FORWARD(kWarning, false);
}

void Logger::Error(uint32_t deviceId, const char* tag, int line, const char* format, ...) {
  PLX_LOGGER_FORWARD(kError, false);
}

void Logger::ErrorWithLastError(uint32_t deviceId, const char* tag, int line, const char* format,
                                ...) {
  PLX_LOGGER_FORWARD(kError, true);
}

#undef PLX_LOGGER_FORWARD

void Logger::Assert(const char* tag, int line) {
  Commit(kAssert, kNoDeviceId, tag, line, "Assertion failed!!!", os::LastError());
}

void Logger::Log(int kind, uint32_t deviceId, const char* tag, int line, bool withLastError,
                 const char* format, va_list args) {
  // Read before anything else can overwrite it, and given back afterwards:
  // logging must not change what the caller reads next.
  const uint32_t lastError = os::LastError();
  std::string text;
  AppendEscaped(text, FormatText(format, args));
  if (withLastError) {
    text += " LastError = (" + std::to_string(static_cast<int32_t>(lastError)) + ")";
  }
  Commit(kind, deviceId, tag, line, text, lastError);
}

// Everything of the line is made by its own caller; only the write and the
// flush are shared. Once the stop has logged that it gave up on a worker, no
// line of that worker follows: the commit asks again as it takes the line.
void Logger::Commit(int kind, uint32_t deviceId, const char* tag, int line, const std::string& text,
                    uint32_t lastError) {
  // Asked before the head too: the name lookup of an abandoned worker, which
  // no ThreadMgr lists any more, would take a number of the "ext-" numbering
  // for a line that is dropped.
  if (WorkerThread::CallerAbandoned()) return;
  std::string built = FormatHead(kind, deviceId, tag, line, text.size());
  built += text;
  built += "\r\n";
  commit_.Commit(std::move(built));
  os::SetLastError(lastError);  // a failed write of this thread's sets it
}

std::string Logger::FormatLine(int kind, uint32_t deviceId, const char* tag, int line,
                               const std::string& text) {
  std::string escaped;
  AppendEscaped(escaped, text);
  std::string built = FormatHead(kind, deviceId, tag, line, escaped.size());
  built += escaped;
  return built;
}

// The time, the thread, the device, the kind and the call site, in one
// buffer with room for the text after it and the line end: a line is built
// on every call, on the path of every arrival.
std::string Logger::FormatHead(int kind, uint32_t deviceId, const char* tag, int line,
                               size_t textSize) {
  const os::TimeOfDay now = os::LocalTimeOfDay();
  const std::string name = CallerName();
  const uint32_t device = deviceId & kDeviceMask;
  char head[32];
  std::snprintf(head, sizeof head, "%02d:%02d:%02d [", now.hour, now.minute, now.second);
  char middle[32];
  if (device == kNoDeviceId) {
    std::snprintf(middle, sizeof middle, "||%s] ", KindLetter(kind));
  } else {
    std::snprintf(middle, sizeof middle, "|%u|%s] ", device, KindLetter(kind));
  }
  char number[16];
  std::snprintf(number, sizeof number, "+%d: ", line);

  std::string built;
  built.reserve(std::strlen(head) + name.size() + std::strlen(middle) + std::strlen(tag) +
                std::strlen(number) + textSize + kLineEndRoom);
  built += head;
  built += name;
  built += middle;
  built += tag;
  built += number;
  return built;
}

std::string Logger::NameOfThread(uint32_t threadId) {
  bool external = false;
  return LookUpName(threadId, &external);
}

// The workers are asked first: the system gives the ID of an ended host
// thread, whose cached name nothing clears, to later threads, workers too.
std::string Logger::LookUpName(uint32_t threadId, bool* external) {
  std::lock_guard<std::recursive_mutex> lock(nameLock_);
  std::string name;
  *external = false;
  if (threadNames_.GetThreadName(threadId, name)) return name;
  *external = true;
  auto cached = nameCache_.find(threadId);
  if (cached != nameCache_.end()) return cached->second;
  name = "ext-" + std::to_string(nextExternalNumber_++);
  nameCache_.emplace(threadId, name);
  return name;
}

// A thread that is no worker while it lives never becomes one (no live
// worker has its ID), so its name is kept beside it: the host threads of
// every phone then take neither the name lock nor the ThreadMgr's per line.
std::string Logger::CallerName() {
  CallerNameCache& cached = tCallerName;
  if (cached.logger == number_) return std::string(cached.name, cached.length);
  bool external = false;
  std::string name = LookUpName(os::CurrentThreadId(), &external);
  if (external && name.size() <= sizeof cached.name) {
    cached.logger = number_;
    cached.length = static_cast<uint8_t>(name.size());
    std::memcpy(cached.name, name.data(), name.size());
  }
  return name;
}

void Logger::ForgetThreadName(uint32_t threadId) {
  std::lock_guard<std::recursive_mutex> lock(nameLock_);
  nameCache_.erase(threadId);
  if (threadId == os::CurrentThreadId()) tCallerName = {};
}

void Logger::AppendAndFlush(const std::string& lines) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (file_ == nullptr) {
    const std::string directory = GetModuleDirectory();
    if (!directory.empty()) file_ = os::OpenSharedAppendFile(directory + kLogFileName);
  }
  // A file that cannot be opened loses the lines; the next commit tries
  // again. A failed write or flush is not reported either.
  if (file_ != nullptr) os::AppendAndFlush(file_, lines.data(), lines.size());
}

}  // namespace plx
