#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interface/running_transfers.h"
#include "plx/plx_core.h"

namespace plx {

// Status codes of the interface operations.
constexpr uint32_t kInterfaceOk = 0;
constexpr uint32_t kInterfaceNotAvailable = 3;
constexpr uint32_t kInterfaceNoHandle = 5;
constexpr uint32_t kInterfaceNoCompletion = 7;
constexpr uint32_t kInterfaceOpenFailed = 8;
constexpr uint32_t kInterfaceConnectFailed = 9;
constexpr uint32_t kInterfaceReadTimeout = 10;
constexpr uint32_t kInterfaceReadFailed = 11;
constexpr uint32_t kInterfaceWriteFailed = 13;

// One device interface of a phone that the library can talk to.
class CInterface {
 public:
  CInterface() = default;
  virtual ~CInterface();
  CInterface(const CInterface&) = delete;
  CInterface& operator=(const CInterface&) = delete;

  // `length`: in, the bytes to write or the capacity; out, the bytes moved.
  virtual uint32_t WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                             uint32_t timeoutMs) = 0;
  virtual uint32_t ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                            uint32_t timeoutMs) = 0;
  virtual bool GetTypes(std::vector<uint32_t>& types);
  virtual uint32_t GetProtocolId(uint32_t type) { return 0; }
  // Drops input that has already arrived and that no one has read, so that
  // the next read starts with the answer to the next write. Interfaces whose
  // transfers carry no stream between them keep nothing and do nothing.
  virtual void DropWaitingInput(uint32_t type) {}
  // The reply read last answered an earlier request: the one the command
  // waited for may still come, and the next DropWaitingInput must look.
  virtual void ReplyWasStale(uint32_t type) {}
  virtual bool Open(uint32_t type) = 0;
  virtual void Close(uint32_t type) = 0;
  virtual bool IsType(uint32_t type);
  virtual bool MatchesPath(const std::string& path);

  // Held by a command from the write of its request to the read of its
  // reply, so that commands on one interface take their turns and each reads
  // its own reply. Taken before the interface's own lock. An interface whose
  // types are separate channels has one for each.
  virtual std::recursive_mutex& CommandLock(uint32_t type) { return commandLock_; }

  // The library stops: the transfers that host threads have running on the
  // object are cancelled, and every later one fails without starting.
  // Returns at once; AwaitTransfersEnded waits for them.
  void Retire() { transfers_.Retire(); }
  void AwaitTransfersEnded(uint32_t deadline) { transfers_.AwaitLeft(deadline); }

  const std::string& GetDevicePath() const { return devicePath_; }
  uint16_t GetDeviceId() const { return deviceId_; }

 protected:
  uint32_t m_eINTF = 0;
  std::recursive_mutex lock_;         // serialises opening, closing and transfers
  std::recursive_mutex commandLock_;  // one command's exchange at a time
  RunningTransfers transfers_;        // each transfer's requests, from start to end
  std::string devicePath_;            // lower case
  uint16_t deviceId_ = PLX_NO_DEVICE_ID;
};

}  // namespace plx
