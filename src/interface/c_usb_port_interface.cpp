#include "interface/c_usb_port_interface.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>

#include "core/log.h"
#include "core/supervisor.h"
#include "discovery/usb_utility.h"
#include "interface/held_requests.h"
#include "os/device_stack.h"
#include "os/port.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_port";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr uint32_t kPurgeAll =
    os::kPurgeTxAbort | os::kPurgeRxAbort | os::kPurgeTxClear | os::kPurgeRxClear;

// A read returns after 100 ms of silence once bytes have come, and at the
// latest after 2000 ms plus 1 ms per byte asked for.
constexpr os::CommTimeouts kPortTimeouts = {
    .readIntervalTimeout = 100,
    .readTotalTimeoutMultiplier = 1,
    .readTotalTimeoutConstant = 2000,
    .writeTotalTimeoutMultiplier = 2,
    .writeTotalTimeoutConstant = 8000,
};
constexpr uint32_t kBaudRate = 115200;
constexpr uint8_t kByteSize = 8;

constexpr char kModemSection[] = "HALVMODEM";
constexpr char kModemFilterName[] = "devarada";
constexpr uint32_t kModemSwitchWaitMs = 2000;
constexpr uint8_t kVendorRequestType = 0x40;
constexpr uint8_t kSwitchRequest = 0x01;

constexpr uint8_t kAtModeLimit = 100;
constexpr uint32_t kAtAnswerCapacity = 80;
constexpr char kAtModePrefix[] = "AT+MODE=";

// The request of the modem filter driver's switch, a USB setup packet. The
// driver reads and writes it until the request ends, which a driver may put
// off past its cancellation: then the record goes to HeldRequests instead
// of being freed.
struct ModemSwitchRequest : RequestRecord {
  uint8_t setup[9] = {kVendorRequestType, kSwitchRequest};  // bytes 4-5: wIndex, the mode
  uint8_t answer[5] = {};                                   // not read afterwards
  uint32_t returned = 0;
};

// A request that the driver fails at once sets no event: only the call's own
// result tells it, so it is looked at before any wait.
uint32_t RunModemSwitch(os::DeviceHandle device, std::unique_ptr<ModemSwitchRequest> request) {
  os::DeviceStack& devices = os::Devices();
  request->overlapped.event = request->done.get();
  if (!devices.IoControl(device, kIoctlModemFilterSwitch, request->setup, sizeof request->setup,
                         request->answer, sizeof request->answer, &request->returned,
                         &request->overlapped) &&
      os::LastError() != os::kErrorIoPending) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "HALVMODEM request failed");
    return kInterfaceNoCompletion;
  }
  if (os::WaitForEvent(request->done.get(), kModemSwitchWaitMs) != os::WaitResult::kSignaled) {
    devices.CancelIo(device);
    PLX_LOG_ERROR_LAST(kNoDeviceId, "HALVMODEM overlap error");
    if (HeldRequests::StillRunning(device, *request)) {
      PLX_LOG_ERROR(kNoDeviceId, "HALVMODEM request still held by the driver");
      HeldRequests::Instance().Keep(std::move(request));
    }
    return kInterfaceNoCompletion;
  }
  if (!devices.GetOverlappedResult(device, &request->overlapped, &request->returned, false)) {
    // The driver ended the request with an error: the phone did not switch.
    PLX_LOG_ERROR_LAST(kNoDeviceId, "HALVMODEM request failed");
    return kInterfaceNoCompletion;
  }
  return kInterfaceOk;
}

bool ContainsNoCase(std::string text, const std::string& word) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text.find(word) != std::string::npos;
}

}  // namespace

CUSBPortInterface::~CUSBPortInterface() { Close(0); }

bool CUSBPortInterface::Open(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (port_) return true;
  port_.reset(os::Devices().OpenDevice(devicePath_.c_str(), kReadWrite, kShareReadWrite,
                                       os::kOpenExisting, 0));
  if (!port_) return false;
  if (SetUpPort()) return true;
  port_.reset();
  return false;
}

void CUSBPortInterface::Close(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  port_.reset();
}

bool CUSBPortInterface::SetUpPort() {
  os::DeviceStack& devices = os::Devices();
  if (!devices.PurgeComm(port_.get(), kPurgeAll)) {
    PLX_LOG_ERROR_LAST(deviceId_, "PurgeComm failed");
    return false;
  }
  if (!devices.SetCommTimeouts(port_.get(), kPortTimeouts)) {
    PLX_LOG_ERROR_LAST(deviceId_, "SetCommTimeouts failed");
    return false;
  }
  uint32_t errors = 0;
  os::ComStat stat;
  if (!devices.ClearCommError(port_.get(), &errors, &stat)) {
    PLX_LOG_ERROR_LAST(deviceId_, "ClearCommError failed");
    return false;
  }
  os::Dcb dcb;
  if (!devices.GetCommState(port_.get(), &dcb)) {
    PLX_LOG_ERROR_LAST(deviceId_, "GetCommState failed");
    return false;
  }
  dcb.baudRate = kBaudRate;
  dcb.byteSize = kByteSize;
  dcb.binary = true;
  dcb.parityCheck = false;
  dcb.dtrControl = os::kDtrControlDisable;
  dcb.rtsControl = os::kRtsControlEnable;
  if (!devices.SetCommState(port_.get(), dcb)) {
    PLX_LOG_ERROR_LAST(deviceId_, "SetCommState failed");
    return false;
  }
  return true;
}

// The time-out argument is not used: the port's own time-outs govern. A read
// that times out without data succeeds with length 0.
uint32_t CUSBPortInterface::ReadData(uint32_t type, uint8_t* buffer, uint32_t* length,
                                     uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceReadFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceConnectFailed;
  const RunningTransfers::Entry running(transfers_, port_.get());
  if (!running) return Refused(length, kInterfaceReadFailed);
  uint32_t read = 0;
  if (!os::Devices().ReadFile(port_.get(), buffer, *length, &read, nullptr)) {
    PLX_LOG_ERROR_LAST(deviceId_, "Read failed");
    *length = 0;
    return kInterfaceReadFailed;
  }
  *length = read;
  return kInterfaceOk;
}

uint32_t CUSBPortInterface::WriteData(uint32_t type, const uint8_t* data, uint32_t* length,
                                      uint32_t timeoutMs) {
  PLX_ASSERT(length != nullptr);
  if (length == nullptr) return kInterfaceWriteFailed;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return kInterfaceConnectFailed;
  const RunningTransfers::Entry running(transfers_, port_.get());
  if (!running) return Refused(length, kInterfaceWriteFailed);
  uint32_t written = 0;
  if (!os::Devices().WriteFile(port_.get(), data, *length, &written, nullptr)) {
    PLX_LOG_ERROR_LAST(deviceId_, "Write failed");
    *length = 0;
    return kInterfaceWriteFailed;
  }
  *length = written;
  return kInterfaceOk;
}

// A stop of the library has retired the port: the transfer does not start.
uint32_t CUSBPortInterface::Refused(uint32_t* length, uint32_t status) {
  PLX_LOG_ERROR(deviceId_, "Transfer cancelled: the library stops");
  *length = 0;
  return status;
}

// The tail of a reply that was split or larger than its reader's buffer
// waits in the port's receive queue; read with the next command's reply it
// would spoil that reply. A failed purge leaves the command to its write.
void CUSBPortInterface::DropWaitingInput(uint32_t type) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Open(type)) return;
  if (!os::Devices().PurgeComm(port_.get(), os::kPurgeRxClear)) {
    PLX_LOG_ERROR_LAST(deviceId_, "PurgeComm failed");
  }
}

uint32_t CUSBPortInterface::GetProtocolId(uint32_t type) {
  return m_eINTF == kQcDiagnosticType ? kQcProtocolId : 0;
}

// The diagnostic port never switches; the others switch through the modem
// filter driver when it is there, else with the AT command.
uint32_t CUSBPortInterface::SwitchMode(uint32_t mode) {
  if (m_eINTF == kQcDiagnosticType) return kInterfaceNotAvailable;
  const auto portMode = static_cast<uint8_t>(mode & 0xFF);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return UsesModemDriver() ? ModemDriverSwitch(portMode) : AtSwitch(portMode);
}

bool CUSBPortInterface::UsesModemDriver() {
  std::string filters;
  if (UsbUtility::GetDeviceProperty(devicePath_, os::kCmDrpLowerFilters, filters) !=
      kPropertyRead) {
    return false;
  }
  std::transform(filters.begin(), filters.end(), filters.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (filters.find(kModemFilterName) == std::string::npos) return false;
  PLX_LOG_INFO(kNoDeviceId, "lft = (%s)", filters.c_str());
  int32_t enabled = 1;
  Supervisor::Instance().GetSettings().GetIntDefault(kModemSection, m_strPID, 1, enabled);
  if (enabled == 0) {
    PLX_LOG_INFO(kNoDeviceId, "ini halvmodem off");
    return false;
  }
  return true;
}

// The request goes on a handle of its own, opened for overlapped I/O: on the
// port's synchronous handle the I/O control would wait for the driver however
// long it takes, and the 2000 ms limit could never apply. A serial port has
// one opener, so the port's own handle is closed first; the switch always
// leaves the port closed.
uint32_t CUSBPortInterface::ModemDriverSwitch(uint8_t mode) {
  Close(0);
  os::DeviceStack& devices = os::Devices();
  UniqueDeviceHandle device(devices.OpenDevice(devicePath_.c_str(), kReadWrite, kShareReadWrite,
                                               os::kOpenExisting, os::kFileFlagOverlapped));
  if (!device) return kInterfaceNoHandle;
  auto request = std::unique_ptr<ModemSwitchRequest>(new (std::nothrow) ModemSwitchRequest);
  if (request == nullptr) {
    PLX_LOG_ERROR(kNoDeviceId, "Memory error");
    return kInterfaceNoHandle;
  }
  request->done.reset(os::CreateEvent(true, false));
  if (!request->done) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "Failed to create overlapped event");
    return kInterfaceNoHandle;
  }
  request->setup[4] = mode;  // wIndex, little-endian; the high byte stays 0
  const uint32_t status = RunModemSwitch(device.get(), std::move(request));
  PLX_LOG_INFO(kNoDeviceId, "HALVMODEM switch, error = (%d)", static_cast<int>(status));
  return status;
}

uint32_t CUSBPortInterface::AtSwitch(uint8_t mode) {
  PLX_ASSERT(mode < kAtModeLimit);
  if (!Open(0)) return kInterfaceNoHandle;
  const bool success = AtExchange(mode);
  Close(0);
  PLX_LOG_INFO(kNoDeviceId, "AT+MODE switch, success = (%d)", success ? 1 : 0);
  return success ? kInterfaceOk : kInterfaceNoCompletion;
}

// Writes the command whole and reads the answer; once the command went out,
// an answer of 0 bytes (the phone is already leaving the bus) counts as
// success.
bool CUSBPortInterface::AtExchange(uint8_t mode) {
  os::DeviceStack& devices = os::Devices();
  const std::string command = AtModeCommand(mode);
  const auto length = static_cast<uint32_t>(command.size());
  uint32_t written = 0;
  if (!devices.WriteFile(port_.get(), command.data(), length, &written, nullptr)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "AT+MODE write error");
    return false;
  }
  // A write that times out succeeds with what went out: a command cut short
  // never reached the phone's command line, whatever it answers.
  if (written != length) {
    PLX_LOG_ERROR(kNoDeviceId, "AT+MODE write timed out, written = (%u) of (%u)", written, length);
    return false;
  }
  char answer[kAtAnswerCapacity];
  uint32_t read = 0;
  if (!devices.ReadFile(port_.get(), answer, sizeof answer, &read, nullptr)) {
    PLX_LOG_ERROR_LAST(kNoDeviceId, "AT+MODE read error");
    return false;
  }
  return !ContainsNoCase(std::string(answer, std::min<uint32_t>(read, sizeof answer)), "ERROR");
}

// The phones number two of their modes differently on the AT line.
std::string CUSBPortInterface::AtModeCommand(uint8_t mode) {
  struct AtModeNumber {
    uint8_t mode;
    uint8_t atMode;
  };
  constexpr AtModeNumber kRenumbered[] = {{14, 24}, {15, 26}};
  uint8_t atMode = mode;
  for (const AtModeNumber& entry : kRenumbered) {
    if (entry.mode == mode) atMode = entry.atMode;
  }
  return kAtModePrefix + std::to_string(atMode) + "\r\n";
}

}  // namespace plx
