// The system functions newer than XP and Server 2003 that the library would
// use where they exist. The DLL must load on those systems, so none is
// imported: each is looked up in its module at run time, and the callers
// keep a way for the systems that lack it.
#pragma once

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

class SystemEntries {
 public:
  using CancelIoExProc = BOOL(WINAPI*)(HANDLE file, LPOVERLAPPED overlapped);

  // kernel32's CancelIoEx (Vista on); null where the system lacks it, or
  // while a test plays such a system.
  static CancelIoExProc CancelIoEx();

  // Tests: play a system without CancelIoEx (on) or the real one (off).
  static void PlayWithoutCancelIoEx(bool on);
};

}  // namespace plx::os::win32
