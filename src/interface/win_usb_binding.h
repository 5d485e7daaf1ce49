// The process-wide binding to WinUSB: winusb.dll, loaded at run time from
// the system directory so that the library also starts where it is missing,
// and the entry points the fastboot interface calls.
#pragma once

#include <atomic>
#include <mutex>

#include "os/device_stack.h"

namespace plx {

class WinUsbBinding {
 public:
  // The entry points; each is null when the module lacks it (or while the
  // module is not loaded).
  struct Entries {
    os::WinUsbInitializeProc initialize = nullptr;
    os::WinUsbFreeProc free = nullptr;
    os::WinUsbGetCurrentAlternateSettingProc getCurrentAlternateSetting = nullptr;
    os::WinUsbQueryInterfaceSettingsProc queryInterfaceSettings = nullptr;
    os::WinUsbQueryPipeProc queryPipe = nullptr;
    os::WinUsbSetPipePolicyProc setPipePolicy = nullptr;
    os::WinUsbReadPipeProc readPipe = nullptr;
    os::WinUsbWritePipeProc writePipe = nullptr;
    os::WinUsbGetOverlappedResultProc getOverlappedResult = nullptr;
  };

  static WinUsbBinding& Instance();

  // Loads the module while it is not loaded: a failed load is tried again
  // at the next call. The module is never unloaded. True when it is loaded.
  bool Load();
  bool Loaded() const { return module_.load() != nullptr; }

  // The entry points: all null until the module is loaded. Once loaded they
  // never change, so a reader needs no lock; until then a reader sees none
  // of them, not the ones a load on another thread is filling in.
  const Entries& Get() const;

 private:
  WinUsbBinding() = default;
  void FindEntries(os::ModuleHandle module);

  std::mutex loadLock_;                            // one loader at a time
  std::atomic<os::ModuleHandle> module_{nullptr};  // published after entries_ is filled
  Entries entries_;
};

}  // namespace plx
