// The entry points of the system's winusb.dll that GetProcedure has looked
// up, by name: the Win32 stack's WinUSB hooks call through them.
#pragma once

#include "os/win32/windows_api.h"
// clang-format off
#include <winusb.h>
// clang-format on

namespace plx::os::win32 {

struct WinUsbEntries {
  decltype(&::WinUsb_Initialize) initialize = nullptr;
  decltype(&::WinUsb_Free) free = nullptr;
  decltype(&::WinUsb_GetCurrentAlternateSetting) getCurrentAlternateSetting = nullptr;
  decltype(&::WinUsb_QueryInterfaceSettings) queryInterfaceSettings = nullptr;
  decltype(&::WinUsb_QueryPipe) queryPipe = nullptr;
  decltype(&::WinUsb_SetPipePolicy) setPipePolicy = nullptr;
  decltype(&::WinUsb_ReadPipe) readPipe = nullptr;
  decltype(&::WinUsb_WritePipe) writePipe = nullptr;

  // The process's one table. Written only by GetProcedure, which the
  // library calls on one thread before any object uses an entry.
  static WinUsbEntries& Instance();
  // Keeps `address` as the entry `name`; false for a name it does not use.
  bool Keep(const char* name, FARPROC address);
};

}  // namespace plx::os::win32
