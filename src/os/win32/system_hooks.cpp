// Time, errors and the module's own directory, over kernel32 and winmm.
#include <atomic>
#include <string>
#include <vector>

#include "os/port.h"
#include "os/win32/this_module.h"
#include "os/win32/windows_api.h"

namespace plx::os {
namespace {

std::atomic<TickSource> tickSource{nullptr};  // null: the system clock

// The longest path Windows can give, in wide characters.
constexpr DWORD kLongestPath = 32767;
constexpr char kPathSeparator = '\\';

std::wstring ThisModuleFileName() {
  HMODULE module = win32::ThisModule();
  if (module == nullptr) return {};
  std::vector<wchar_t> buffer(kLongestPath + 1);
  const DWORD length = ::GetModuleFileNameW(module, buffer.data(), kLongestPath);
  // A length equal to the buffer's means the path was cut.
  if (length == 0 || length >= kLongestPath) return {};
  return std::wstring(buffer.data(), length);
}

// To the single-byte code page of the system. Characters it lacks become its
// default character; such a path names no file, so nothing is written to a
// wrong place.
std::string ToAnsi(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int bytes =
      ::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_ACP, 0, wide.data(), length, narrow.data(), bytes, nullptr,
                            nullptr) != bytes) {
    return {};
  }
  return narrow;
}

}  // namespace

uint32_t SystemTickCount() { return ::timeGetTime(); }

uint32_t TickCount() {
  const TickSource source = tickSource.load(std::memory_order_acquire);
  return source != nullptr ? source() : SystemTickCount();
}

void SetTickSource(TickSource source) { tickSource.store(source, std::memory_order_release); }

uint32_t LastError() { return ::GetLastError(); }

void SetLastError(uint32_t code) { ::SetLastError(code); }

TimeOfDay LocalTimeOfDay() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return TimeOfDay{now.wHour, now.wMinute, now.wSecond};
}

std::string ModuleDirectory() {
  const std::string path = ToAnsi(ThisModuleFileName());
  const std::size_t separator = path.find_last_of(kPathSeparator);
  if (separator == std::string::npos) return {};
  return path.substr(0, separator + 1);
}

}  // namespace plx::os
