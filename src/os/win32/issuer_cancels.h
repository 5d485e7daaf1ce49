// Where the system has no CancelIoEx (before Vista), a request can be
// cancelled only by the thread that issued it (CancelIo). A thread that wants
// another's requests ended leaves a cancel here for that thread and rings
// it; the issuer runs its cancels in the port's waits (WaitForEvent, a
// thread's end, an overlapped request's result): at once when it waits
// already, else as its next wait starts. The library's transfers always wait
// for their own requests, so each cancel is run within a wait's reach.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "os/win32/windows_api.h"

namespace plx::os::win32 {

class IssuerCancels {
 public:
  struct Cancel {
    std::function<bool()> wanted;  // false once it has nothing left to end
    std::function<void()> run;     // on the issuing thread; takes no lock of the asker's
  };

  static IssuerCancels& Instance();

  // Any thread: `thread` runs `cancel` in its current or next wait.
  void Ask(DWORD thread, Cancel cancel);

  // WaitForSingleObject(handle, ms) on the calling thread, which runs the
  // cancels asked of it before and while it waits.
  DWORD Wait(HANDLE handle, DWORD ms);

 private:
  struct Asked {
    DWORD thread = 0;
    Cancel cancel;
  };
  struct Waiting {
    DWORD thread = 0;
    HANDLE bell = nullptr;  // the waiter's; valid while listed
  };

  void RunOwn(DWORD thread);
  DWORD WaitRinging(HANDLE handle, HANDLE bell, DWORD ms, DWORD thread);

  std::mutex lock_;
  std::vector<Asked> asked_;
  std::vector<Waiting> waiting_;
};

}  // namespace plx::os::win32
