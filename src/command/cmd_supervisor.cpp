#include "command/cmd_supervisor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "command/command_result_codes.h"
#include "core/log.h"
#include "interface/c_interface.h"
#include "session/session_iterator.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "cmd_spv";
constexpr uint32_t kTestCommandType = 2;
constexpr uint32_t kQcType = 21;
constexpr uint32_t kFirstBootType = 1000;
constexpr uint32_t kLastBootType = 1005;
constexpr int32_t kOwnTimeout = -1;

std::string CommandName(const CommandRequest& request) {
  return std::string(request.commandName, strnlen(request.commandName, PLX_TEXT_FIELD));
}

}  // namespace

bool CmdSupervisor::IsProtocolType(uint32_t interfaceType) {
  return interfaceType == kTestCommandType || interfaceType == kQcType ||
         (interfaceType >= kFirstBootType && interfaceType <= kLastBootType);
}

Result CmdSupervisor::Execute(const CommandRequest& request, CommandResponse* response) {
  SessionIterator sessions;
  if (!sessions.FindById(request.deviceId) || sessions.Get() == nullptr) {
    PLX_LOG_ERROR(request.deviceId, "Device not found.");
    return kNoDevice;
  }
  std::shared_ptr<CInterface> target = sessions.Get()->GetInterface(request.interfaceType);
  if (!target) {
    PLX_LOG_ERROR(request.deviceId, "Device interface not found.");
    return kNoInterfaceType;
  }
  if (!IsProtocolType(request.interfaceType)) return ExecuteRaw(request, response, *target);
  // The command databases and their protocols come with the command layer;
  // until then no protocol type has a database.
  PLX_LOG_ERROR(request.deviceId, "Fail to get command DB");
  return kNoDatabase;
}

Result CmdSupervisor::ExecuteRaw(const CommandRequest& request, CommandResponse* response,
                                 CInterface& target) {
  const std::string name = CommandName(request);
  const uint16_t device = request.deviceId;
  std::vector<uint8_t> buffer(kWorkingBufferSize, 0);
  uint32_t length = static_cast<uint32_t>(name.size());
  std::memcpy(buffer.data(), name.data(), name.size());
  const uint32_t timeout =
      request.timeoutMs == kOwnTimeout ? kRawTimeoutMs : static_cast<uint32_t>(request.timeoutMs);

  PLX_LOG_INFO(device, "Sending command (%s)...", name.c_str());
  Result result = target.WriteData(request.interfaceType, buffer.data(), &length, timeout);
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to send command (%s)", name.c_str());
    return result;
  }
  // The reply never exceeds the caller's buffer nor the working buffer.
  uint32_t capacity = 0;
  if (response != nullptr && response->length != nullptr && response->data != nullptr) {
    capacity = std::min(*response->length, kWorkingBufferSize);
  }
  PLX_LOG_INFO(device, "Getting response for command (%s)...", name.c_str());
  result = target.ReadData(request.interfaceType, buffer.data(), &capacity, timeout);
  if (response != nullptr && response->length != nullptr) *response->length = capacity;
  if (result != kOk) {
    PLX_LOG_ERROR(device, "Fail to get response for command (%s)", name.c_str());
    return result;
  }
  if (response != nullptr && response->data != nullptr) {
    std::memcpy(response->data, buffer.data(), capacity);
  }
  return kOk;
}

// The command databases are made by the command layer; until it exists
// there is nothing to destroy, and the stop's line is still written.
void CmdSupervisor::Cleanup() { PLX_LOG_INFO(kNoDeviceId, "CmdSupervisor cleaned up"); }

}  // namespace plx
