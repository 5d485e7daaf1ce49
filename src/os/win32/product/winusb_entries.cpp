#include "os/win32/product/winusb_entries.h"

#include <cstring>

namespace plx::os::win32 {
namespace {

template <typename Entry>
bool KeepAs(Entry& entry, FARPROC address) {
  entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

WinUsbEntries& WinUsbEntries::Instance() {
  static WinUsbEntries entries;
  return entries;
}

bool WinUsbEntries::Keep(const char* name, FARPROC address) {
  if (std::strcmp(name, "WinUsb_Initialize") == 0) return KeepAs(initialize, address);
  if (std::strcmp(name, "WinUsb_Free") == 0) return KeepAs(free, address);
  if (std::strcmp(name, "WinUsb_GetCurrentAlternateSetting") == 0)
    return KeepAs(getCurrentAlternateSetting, address);
  if (std::strcmp(name, "WinUsb_QueryInterfaceSettings") == 0)
    return KeepAs(queryInterfaceSettings, address);
  if (std::strcmp(name, "WinUsb_QueryPipe") == 0) return KeepAs(queryPipe, address);
  if (std::strcmp(name, "WinUsb_SetPipePolicy") == 0) return KeepAs(setPipePolicy, address);
  if (std::strcmp(name, "WinUsb_ReadPipe") == 0) return KeepAs(readPipe, address);
  if (std::strcmp(name, "WinUsb_WritePipe") == 0) return KeepAs(writePipe, address);
  // WinUsb_GetOverlappedResult is GetOverlappedResult on the device file;
  // the stack answers it from the request's own record.
  return std::strcmp(name, "WinUsb_GetOverlappedResult") == 0;
}

}  // namespace plx::os::win32
