// The library started as a host starts it, with a window and a callback,
// and what it knows of the phones and hubs. One Station per run of plxctl.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_inbox.h"
#include "library.h"
#include "plx/plx_core.h"
#include "result_names.h"

namespace plxctl {

// A failed step: the result code, what gave it, and any text of its own.
struct Failure {
  uint32_t code = PLX_RESULT_OK;
  Operation operation = Operation::kDevice;
  std::string what;    // "start", "info 7", ...
  std::string detail;  // a lab file's problem, a file that did not load
};

struct DeviceView {
  uint16_t id = PLX_NO_DEVICE_ID;
  std::string tid;
  std::string hubTid;
  std::string hubPath;
  uint32_t port = 0;
  std::string product;
  std::string pid;
  std::string path;
  std::vector<uint32_t> types;  // as the arrival messages told them
};

class Station {
 public:
  Station() : inbox_(library_) {}
  ~Station();

  // Loads the library (the file `lib`, else from `dir`), the lab file when
  // given, and starts it.
  std::optional<Failure> Start(const std::string& dir, const std::string& lib,
                               const std::string& labFile);
  // Waits until the phones present at the start have been told.
  std::optional<Failure> WaitStartupTold(uint32_t timeoutMs);
  // Whether they have been told, without waiting.
  bool StartupTold();
  void Stop();

  std::vector<uint16_t> DeviceIds();
  std::optional<DeviceView> Device(uint16_t id);
  std::vector<DeviceView> Devices();
  std::vector<HubEntry> Hubs();
  // The devices present that got no session, with the reason.
  std::vector<UnservedEntry> Unserved();

  // Takes the next event (up to `ms`), also keeping the types it tells.
  bool NextEvent(uint32_t ms, InterfaceEvent& event);
  uint32_t Call(int32_t opcode, void* input, void* output) {
    return library_.Call(opcode, input, output);
  }
  const Library& GetLibrary() const { return library_; }

 private:
  void Remember(const InterfaceEvent& event);

  Library library_;
  HostInbox inbox_;
  bool started_ = false;
  bool labLoaded_ = false;                           // this run loaded a lab machine
  std::map<uint16_t, std::vector<uint32_t>> types_;  // live types by device
};

}  // namespace plxctl
