#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/logger_group_commit.h"
#include "os/port.h"

namespace plx {

// Where the logger learns the names of the library's own threads.
class ThreadNameSource {
 public:
  virtual bool GetThreadName(uint32_t threadId, std::string& name) const = 0;

 protected:
  ~ThreadNameSource() = default;
};

// The one log file, plx_core.log beside the library. A line is on disk
// (written and flushed) before its call returns, so that nothing is lost
// when the host crashes; callers that wait at the same moment share one
// write and one flush (LoggerGroupCommit). Each line is built, time and
// thread name included, before it queues.
class Logger : private LineSink {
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

  // Closes the file; the next line opens it again, in the directory that
  // GetModuleDirectory then gives. For tests and benchmarks that move the
  // library's directory while nothing logs.
  void CloseFile();

  // For benchmarks only: each line written and flushed on its own, the
  // callers queueing one at a time, the baseline of group commit.
  void SetOneLinePerWriteForBenchmark(bool oneLinePerWrite) {
    commit_.SetOneLinePerWrite(oneLinePerWrite);
  }

 private:
  void Log(int kind, uint32_t deviceId, const char* tag, int line, bool withLastError,
           const char* format, va_list args);
  // Builds the line and returns once it is on disk; gives `lastError` back.
  void Commit(int kind, uint32_t deviceId, const char* tag, int line, const std::string& text,
              uint32_t lastError);
  // The line up to its text, with room for `textSize` more.
  std::string FormatHead(int kind, uint32_t deviceId, const char* tag, int line, size_t textSize);
  // The name of the thread with that ID; `external` tells a name of the
  // "ext-" numbering from a worker's.
  std::string LookUpName(uint32_t threadId, bool* external);
  // The calling thread's name, without a lock once a host thread has one.
  std::string CallerName();
  // Opens the file when it is not open and writes the lines of one commit.
  void AppendAndFlush(const std::string& lines) override;

  const ThreadNameSource& threadNames_;
  const uint64_t number_;  // this logger's, among all made in the process

  std::recursive_mutex nameLock_;  // guards the two fields below
  std::unordered_map<uint32_t, std::string> nameCache_;
  uint32_t nextExternalNumber_ = 0;

  std::recursive_mutex fileLock_;  // guards file_; a leaf
  os::FileHandle file_ = nullptr;

  LoggerGroupCommit commit_;  // its writer calls AppendAndFlush
};

}  // namespace plx
