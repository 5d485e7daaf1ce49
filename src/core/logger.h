#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "os/port.h"

namespace plx {

// Where the logger learns the names of the library's own threads.
class ThreadNameSource {
 public:
  virtual bool GetThreadName(uint32_t threadId, std::string& name) const = 0;

 protected:
  ~ThreadNameSource() = default;
};

// The one log file, plx_core.log beside the library. Every line is written
// and flushed on its own so that nothing is lost when the host crashes.
class Logger {
 public:
  enum Kind { kInfo = 0, kWarning = 1, kError = 2, kAssert = 3 };

  explicit Logger(const ThreadNameSource& threadNames);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The device ID's low 16 bits count; 0xFFFF means no device.
  void Info(uint32_t deviceId, const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void Warning(uint32_t deviceId, const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void Error(uint32_t deviceId, const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void ErrorWithLastError(uint32_t deviceId, const char* tag, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void Assert(const char* tag, int line);

  // Builds one line without writing it (the format of the file).
  std::string FormatLine(int kind, uint32_t deviceId, const char* tag, int line,
                         const std::string& text);

  // The name that lines of the thread with that ID show (and caches it).
  std::string NameOfThread(uint32_t threadId);
  // Drops the cached name of a thread that ends: its ID may be given to
  // another thread, which must not be logged under this one's name.
  void ForgetThreadName(uint32_t threadId);

 private:
  void Log(int kind, uint32_t deviceId, const char* tag, int line, bool withLastError,
           const char* format, va_list args);
  // The line up to its text (lineLock_ taken), with room for `textSize` more.
  std::string FormatHead(int kind, uint32_t deviceId, const char* tag, int line, size_t textSize);
  void WriteLine(std::string& line);

  const ThreadNameSource& threadNames_;

  std::recursive_mutex fileLock_;  // guards file_; taken inside lineLock_
  os::FileHandle file_ = nullptr;
  std::recursive_mutex lineLock_;  // serialises building and writing lines
  std::string line_;
  std::unordered_map<uint32_t, std::string> nameCache_;
  uint32_t nextExternalNumber_ = 0;
};

}  // namespace plx
