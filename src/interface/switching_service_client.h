#pragma once

#include <cstdint>
#include <string>

#include "interface/storage_switch_requests.h"
#include "os/port.h"

namespace plx {

// One exchange with the local switching service: command 3 for a device
// path, answered by a status word. The service is another program on this
// machine, so every wait on it is bounded: a service that accepts and never
// answers must not hold the host's thread under the session lock for ever.
class SwitchingServiceClient {
 public:
  static constexpr uint16_t kSocketsVersion = 0x0101;
  static constexpr uint32_t kWaitMs = 2000;  // connect, and the whole reply

  explicit SwitchingServiceClient(uint16_t deviceId) : deviceId_(deviceId) {}

  // 0 when the service switched the phone, else 5.
  uint32_t Switch(const std::string& devicePath, uint32_t mode);

 private:
  uint32_t Exchange(const std::string& devicePath, uint32_t mode);
  bool SendRequest(os::SocketHandle socket, const ServiceRecord& request);
  uint32_t ReceiveReply(os::SocketHandle socket, ServiceRecord& reply);

  uint16_t deviceId_;
};

}  // namespace plx
