#include "interface/win_usb_binding.h"

#include <string>

#include "core/log.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_adb";
constexpr char kModuleName[] = "\\winusb.dll";

template <typename Entry>
void Find(os::ModuleHandle module, const char* name, Entry& entry) {
  entry = reinterpret_cast<Entry>(os::Devices().GetProcedure(module, name));
}

}  // namespace

WinUsbBinding& WinUsbBinding::Instance() {
  static WinUsbBinding binding;
  return binding;
}

const WinUsbBinding::Entries& WinUsbBinding::Get() const {
  static const Entries kNone;
  return Loaded() ? entries_ : kNone;
}

bool WinUsbBinding::Load() {
  if (Loaded()) return true;
  std::lock_guard<std::mutex> hold(loadLock_);
  if (Loaded()) return true;
  char directory[os::kMaxPath] = {};
  if (!os::Devices().GetSystemDirectory(directory, sizeof directory)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "No system directory for winusb.dll");
    return false;
  }
  const std::string path = std::string(directory) + kModuleName;
  os::ModuleHandle module = os::Devices().LoadModule(path.c_str());
  if (module == nullptr) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "winusb.dll cannot be loaded (%s)", path.c_str());
    return false;
  }
  FindEntries(module);
  module_.store(module);
  return true;
}

void WinUsbBinding::FindEntries(os::ModuleHandle module) {
  Find(module, "WinUsb_Initialize", entries_.initialize);
  Find(module, "WinUsb_Free", entries_.free);
  Find(module, "WinUsb_GetCurrentAlternateSetting", entries_.getCurrentAlternateSetting);
  Find(module, "WinUsb_QueryInterfaceSettings", entries_.queryInterfaceSettings);
  Find(module, "WinUsb_QueryPipe", entries_.queryPipe);
  Find(module, "WinUsb_SetPipePolicy", entries_.setPipePolicy);
  Find(module, "WinUsb_ReadPipe", entries_.readPipe);
  Find(module, "WinUsb_WritePipe", entries_.writePipe);
  Find(module, "WinUsb_GetOverlappedResult", entries_.getOverlappedResult);
}

}  // namespace plx
