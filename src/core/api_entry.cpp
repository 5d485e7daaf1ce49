// HVXPLX_OnCall: the library's one entry. Every device operation pins its
// session with a SessionIterator for the length of the call.
#include <cstring>
#include <string>
#include <vector>

#include "command/cmd_supervisor.h"
#include "core/extension_operations.h"
#include "core/log.h"
#include "core/text_field.h"
#include "interface/c_interface.h"
#include "plx/plx_core.h"
#include "session/session_iterator.h"
#include "session/usb_session_operations.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "api";
constexpr uint32_t kFlashInterfaceType = 2;
constexpr char kFlashCommand[] = "FLASH";

bool IsDeviceIdChecked(uint16_t deviceId) { return deviceId <= PLX_MAX_DEVICE_ID; }

Result Start(const StartParams* params) {
  if (params == nullptr) return kNullInput;
  return Supervisor::Instance().Init(params->hostWindow, params->clientObject, params->callback);
}

Result RunCommand(const CommandRequest* request, CommandResponse* response) {
  if (request == nullptr) return kNullInput;
  if (request->interfaceType == 0) return kNoInterfaceType;
  return Supervisor::Instance().GetCmdSupervisor().Execute(*request, response);
}

Result Flash(uint16_t deviceId) {
  CommandRequest request = {};
  request.deviceId = deviceId;
  std::memcpy(request.commandName, kFlashCommand, sizeof kFlashCommand);
  request.reserved2 = -1;
  request.interfaceType = kFlashInterfaceType;
  request.timeoutMs = -1;
  // The reply's data is dropped, but the whole reply is read and decoded: a
  // phone that took the command may well say more than a few bytes.
  std::vector<uint8_t> reply(CmdSupervisor::kWorkingBufferSize);
  auto replyLength = static_cast<uint32_t>(reply.size());
  CommandResponse response = {0, reply.data(), &replyLength};
  return RunCommand(&request, &response);
}

// Runs `operation` on the USB session of a device below 1000.
template <typename Operation>
Result WithUsbSession(uint16_t deviceId, const Operation& operation) {
  if (!IsDeviceIdChecked(deviceId)) return kNoDevice;
  SessionIterator sessions;
  if (!sessions.FindById(deviceId)) return kNoDevice;
  auto* usb = dynamic_cast<UsbSessionOperations*>(sessions.Get());
  if (usb == nullptr) return kNoDevice;
  return operation(*usb);
}

Result Switch(const SwitchRequest* request) {
  if (request == nullptr) return kNullInput;
  if (request->mode == 0) return Flash(request->deviceId);
  const uint32_t mode = request->mode;
  return WithUsbSession(request->deviceId,
                        [mode](UsbSessionOperations& usb) { return usb.SwitchModeAll(mode); });
}

Result GetDeviceStrings(const DeviceRequest* request, DeviceStrings* strings) {
  if (request == nullptr) return kNullInput;
  SessionIterator sessions;
  if (!sessions.FindById(request->deviceId)) return kNoDevice;
  if (strings != nullptr) {
    Session* session = sessions.Get();
    CopyText(strings->productText, session->GetProductText());
    CopyText(strings->pidText, session->GetPidText());
    CopyText(strings->pathText, session->GetPathText());
    // The record's last byte is always cleared, also for a short path: a
    // host may reuse its record.
    strings->pathText[PLX_TEXT_FIELD - 1] = '\0';
  }
  return kOk;
}

Result GetDeviceInfo(const DeviceRequest* request, DeviceInfo* info) {
  if (request == nullptr) return kNullInput;
  return WithUsbSession(request->deviceId,
                        [info](UsbSessionOperations& usb) { return usb.GetDeviceInfo(info); });
}

Result GetNetworkTypes(const DeviceRequest* request, InterfaceTypeList* list) {
  if (request == nullptr) return kNullInput;
  return WithUsbSession(request->deviceId,
                        [list](UsbSessionOperations& usb) { return usb.GetNetworkTypes(list); });
}

Result TransferData(InterfaceIORequest* request, bool write) {
  if (request == nullptr) return kNullInput;
  if (request->interfaceType == 0) return kNoInterfaceType;
  // No bytes to move from or into: nothing may touch the null buffer.
  if (request->data == nullptr && request->length != 0) return kNullInput;
  SessionIterator sessions;
  if (!sessions.FindById(request->deviceId)) return kNoDevice;
  std::shared_ptr<CInterface> target = sessions.Get()->GetInterface(request->interfaceType);
  if (!target) return kNoDevice;
  if (write) {
    return target->WriteData(request->interfaceType, request->data, &request->length,
                             request->timeoutMs);
  }
  return target->ReadData(request->interfaceType, request->data, &request->length,
                          request->timeoutMs);
}

Result Dispatch(int32_t opcode, void* input, void* output) {
  switch (static_cast<uint32_t>(opcode)) {
    case OP_START:
      return Start(static_cast<const StartParams*>(input));
    case OP_STOP:
      return Supervisor::Instance().Uninit();
    case OP_SWITCH:
      return Switch(static_cast<const SwitchRequest*>(input));
    case OP_GET_DEVICE_STRINGS:
      return GetDeviceStrings(static_cast<const DeviceRequest*>(input),
                              static_cast<DeviceStrings*>(output));
    case OP_RUN_COMMAND:
      return RunCommand(static_cast<const CommandRequest*>(input),
                        static_cast<CommandResponse*>(output));
    case OP_GET_DEVICE_INFO:
      return GetDeviceInfo(static_cast<const DeviceRequest*>(input),
                           static_cast<DeviceInfo*>(output));
    case OP_GET_NETWORK_TYPES:
      return GetNetworkTypes(static_cast<const DeviceRequest*>(input),
                             static_cast<InterfaceTypeList*>(output));
    case OP_WRITE_INTERFACE:
      return TransferData(static_cast<InterfaceIORequest*>(input), true);
    case OP_READ_INTERFACE:
      return TransferData(static_cast<InterfaceIORequest*>(input), false);
    default:
      if (ExtensionOperations::InRange(static_cast<uint32_t>(opcode))) {
        return ExtensionOperations::Dispatch(static_cast<uint32_t>(opcode), input, output);
      }
      return kUnknownOpcode;
  }
}

}  // namespace
}  // namespace plx

extern "C" PLX_API uint32_t PLX_CDECL HVXPLX_OnCall(int32_t opcode, void* input, void* output) {
  using namespace plx;
  Result result = kRefused;
  try {
    result = Dispatch(opcode, input, output);
  } catch (...) {
    // Nothing may unwind into the host; running out of memory is the only
    // way to get here.
  }
  if (output != nullptr) static_cast<ResultRecord*>(output)->result = result;
  if (result != kOk) {
    PLX_LOG_INFO(kNoDeviceId, "opcode = (%#010x), (->), (%d)", static_cast<unsigned>(opcode),
                 static_cast<int>(result));
  }
  return result;
}
