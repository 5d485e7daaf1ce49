#include "os/win32/this_module.h"

namespace plx::os::win32 {
namespace {

// Any address inside this module names it.
const char kAddressInThisModule = 0;

}  // namespace

HMODULE ThisModule() {
  HMODULE module = nullptr;
  // No reference is taken: the module is the caller's own, it cannot unload
  // while its code runs.
  const DWORD flags =
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!::GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&kAddressInThisModule), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace plx::os::win32
