#include "os/win32/system_entries.h"

#include <atomic>

namespace plx::os::win32 {
namespace {

std::atomic<bool> playWithoutCancelIoEx{false};

template <typename Entry>
Entry Lookup(const char* module, const char* name) {
  const HMODULE loaded = ::GetModuleHandleA(module);
  if (loaded == nullptr) return nullptr;
  return reinterpret_cast<Entry>(reinterpret_cast<void*>(::GetProcAddress(loaded, name)));
}

}  // namespace

// kernel32 is in every process and is never unloaded: the address holds.
SystemEntries::CancelIoExProc SystemEntries::CancelIoEx() {
  static const CancelIoExProc found = Lookup<CancelIoExProc>("kernel32.dll", "CancelIoEx");
  return playWithoutCancelIoEx.load() ? nullptr : found;
}

void SystemEntries::PlayWithoutCancelIoEx(bool on) { playWithoutCancelIoEx.store(on); }

}  // namespace plx::os::win32
