// The local switching service, as the lab runs it: a TCP server on
// 127.0.0.1 port 12000 that takes 300-byte requests (command 3: switch the
// phone behind the device path at offset 12 to the 32-bit mode at offset
// 272) and answers the request back with its status word at offset 8.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "lab/network/loopback_listener.h"

namespace plx::lab {

// What the service does with each request.
enum class ServiceAnswer {
  kSwitch,  // switches the phone: status 0, or kStatusNoPhone when it cannot
  kStatus,  // answers a fixed status and switches nothing
  kClose,   // closes the connection without an answer
  kSilent,  // keeps the connection and never answers
};

class SwitchingService {
 public:
  static constexpr char kAddress[] = "127.0.0.1";
  static constexpr uint16_t kPort = 12000;
  static constexpr uint32_t kSwitchCommand = 3;
  static constexpr uint32_t kStatusNoPhone = 1;
  static constexpr uint32_t kStatusUnknownCommand = 2;

  // Switches the phone whose device interface has `path`; false when there
  // is none or it lacks the mode. Called on the service's thread.
  using SwitchPhone = std::function<bool(const std::string& path, uint32_t mode)>;

  // Whether a device interface of this lab has `path`.
  using KnowsPath = std::function<bool(const std::string& path)>;

  SwitchingService(SwitchPhone switchPhone, KnowsPath knowsPath)
      : switchPhone_(std::move(switchPhone)), knowsPath_(std::move(knowsPath)) {}
  SwitchingService(const SwitchingService&) = delete;
  SwitchingService& operator=(const SwitchingService&) = delete;
  ~SwitchingService() { Stop(); }

  // Listens and serves on a thread of its own; false when the port is taken.
  bool Start(ServiceAnswer answer, uint32_t status);
  void Stop();
  // Requests received whole since the start for phones of this lab; those
  // of other programs' phones (another lab in another process) are answered
  // and not counted.
  uint32_t Requests() const { return requests_.load(); }

 private:
  static constexpr size_t kRecordSize = 300;
  static constexpr uint32_t kPollMs = 50;

  void Serve();
  void Answer(LoopbackConnection& connection);
  bool ReadRequest(LoopbackConnection& connection, uint8_t* record);
  uint32_t StatusFor(const uint8_t* record);
  static std::string PathOf(const uint8_t* record);
  void WaitForClose(LoopbackConnection& connection);

  SwitchPhone switchPhone_;
  KnowsPath knowsPath_;
  LoopbackListener listener_;
  ServiceAnswer answer_ = ServiceAnswer::kSwitch;
  uint32_t status_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> requests_{0};
  std::thread thread_;
};

}  // namespace plx::lab
