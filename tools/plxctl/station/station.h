// The library started as a host starts it, with a window and a callback,
// and what it knows of the phones and hubs. One Station per run of plxctl,
// or one for all the commands a service runs: the thread that started it
// takes the events, any thread asks about the phones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  std::string vid;              // "vid_f1a0", from the path; empty when it names none
  std::string serial;           // from its device descriptor; empty when it has none
  std::vector<uint32_t> types;  // as the arrival messages told them
};

// One interface of a phone and the types its arrivals told.
struct InterfaceTypes {
  std::optional<uint32_t> number;  // from the path's "mi_NN"; none for a phone of one interface
  std::string path;                // empty for types told by message alone
  std::vector<uint32_t> types;
};

// An arrival or removal as the host thread took it, for other threads.
struct StationEvent {
  uint64_t sequence = 0;
  bool arrival = true;
  uint16_t deviceId = PLX_NO_DEVICE_ID;
  std::chrono::steady_clock::time_point taken;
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

  // The types each interface of phone `id` told.
  std::vector<InterfaceTypes> Interfaces(uint16_t id);

  // Takes the next event (up to `ms`), also keeping the types it tells.
  // Only the thread that started the station takes events.
  bool NextEvent(uint32_t ms, InterfaceEvent& event);
  // The events told so far, without waiting, as NextEvent takes them; the
  // messages of types not yet claimed by a record count as told.
  std::vector<InterfaceEvent> DrainEvents();
  // For any thread, while the host thread takes events: the next event
  // after `after` (a sequence number; 0 for the first), up to `end`.
  std::optional<StationEvent> WaitEvent(uint64_t after, std::chrono::steady_clock::time_point end);
  // The sequence number of the last event taken.
  uint64_t LastEvent();
  // Lets up to `ms` pass while the library is heard: the thread that takes
  // the events takes the next one (its callbacks wait for it); any other
  // thread waits until that thread has taken one.
  void PassTime(uint32_t ms);
  // Waits of other threads end at once from now on (the service stops).
  void EndWaits();
  bool Ending() const { return ending_; }
  uint32_t Call(int32_t opcode, void* input, void* output) {
    return library_.Call(opcode, input, output);
  }
  const Library& GetLibrary() const { return library_; }

 private:
  void Remember(const InterfaceEvent& event);
  void NameUntold(InterfaceEvent& event);
  bool TakesEvents() const { return std::this_thread::get_id() == hostThread_; }

  Library library_;
  HostInbox inbox_;
  bool started_ = false;
  bool labLoaded_ = false;      // this run loaded a lab machine
  std::thread::id hostThread_;  // the thread that started it
  std::atomic<bool> ending_{false};
  std::mutex typesLock_;                             // guards the two below
  std::map<uint16_t, std::vector<uint32_t>> types_;  // live types by device
  std::map<uint16_t, std::map<std::string, std::vector<uint32_t>>> interfaces_;  // by path

  std::mutex eventsLock_;  // guards the two below
  std::condition_variable eventTaken_;
  std::deque<StationEvent> events_;  // the latest ones
};

}  // namespace plxctl
