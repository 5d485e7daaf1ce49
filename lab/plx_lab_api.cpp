// The C API of the lab (include/plx/plx_lab.h) over the shared LabDeviceStack.
#include <cstring>
#include <exception>
#include <string>

#include "lab/stack/lab_device_stack.h"
#include "lab_file_parser.h"
#include "plx/plx_lab.h"

namespace {

using plx::lab::Bytes;
using plx::lab::LabError;

thread_local std::string lastError;

int ResultOf(LabError error) {
  switch (error) {
    case LabError::kOk:
      return PLX_LAB_OK;
    case LabError::kNoPort:
      return PLX_LAB_E_NO_PORT;
    case LabError::kPortBusy:
      return PLX_LAB_E_PORT_BUSY;
    case LabError::kPortEmpty:
      return PLX_LAB_E_PORT_EMPTY;
    case LabError::kNoModel:
      return PLX_LAB_E_NO_MODEL;
    case LabError::kNoMode:
      return PLX_LAB_E_NO_MODE;
    case LabError::kNoInterface:
      return PLX_LAB_E_NO_INTERFACE;
    case LabError::kBufferTooSmall:
      return PLX_LAB_E_BUFFER;
    case LabError::kTimedOut:
      return PLX_LAB_E_TIMEOUT;
  }
  return PLX_LAB_E_ARGUMENT;
}

// The shared lab, unless the library runs on another stack.
plx::lab::LabDeviceStack* Lab() {
  plx::lab::LabDeviceStack& lab = plx::lab::SharedLab();
  plx::os::DeviceStack* active = plx::os::ActiveDevices();
  return active == nullptr || active == &lab ? &lab : nullptr;
}

Bytes Copy(const uint8_t* data, uint32_t size) { return Bytes(data, data + size); }

bool ValidBytes(const uint8_t* data, uint32_t size) { return data != nullptr || size == 0; }

int Load(const std::optional<plx::lab::LabSpec>& spec, const std::string& error) {
  if (!spec) {
    lastError = error;
    return PLX_LAB_E_LAB_FILE;
  }
  plx::lab::LabDeviceStack* lab = Lab();
  if (lab == nullptr) return PLX_LAB_E_NOT_ACTIVE;
  lab->Load(*spec);
  if (plx::os::ActiveDevices() == nullptr) plx::os::SetDevices(lab);
  return PLX_LAB_OK;
}

// Runs `body` with the lab; no exception leaves the API.
template <typename Body>
int WithLab(Body body) {
  try {
    plx::lab::LabDeviceStack* lab = Lab();
    return lab == nullptr ? PLX_LAB_E_NOT_ACTIVE : body(*lab);
  } catch (const std::exception&) {
    return PLX_LAB_E_ARGUMENT;
  }
}

// The phone side of a function itself, not of one of its TCP services.
constexpr uint32_t kFunctionItself = 0;
constexpr uint32_t kMaxServicePort = 65535;

bool ValidService(uint32_t service) { return service != 0 && service <= kMaxServicePort; }

// The phone side's calls, for a function itself or one of its services.
int PhoneRespond(const char* port, int usbInterface, uint32_t service, const uint8_t* data,
                 uint32_t size) {
  if (port == nullptr || !ValidBytes(data, size)) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return ResultOf(lab.Respond(port, usbInterface, service, Copy(data, size)));
  });
}

int PhoneScript(const char* port, int usbInterface, uint32_t service, const uint8_t* expect,
                uint32_t expectSize, const uint8_t* reply, uint32_t replySize) {
  if (port == nullptr || !ValidBytes(expect, expectSize) || !ValidBytes(reply, replySize))
    return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return ResultOf(
        lab.Script(port, usbInterface, service, Copy(expect, expectSize), Copy(reply, replySize)));
  });
}

int PhoneReceived(const char* port, int usbInterface, uint32_t service, uint8_t* buffer,
                  uint32_t* size) {
  if (port == nullptr || size == nullptr || (buffer == nullptr && *size != 0))
    return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    Bytes data;
    size_t needed = 0;
    LabError error = lab.Received(port, usbInterface, service, *size, &data, &needed);
    if (error == LabError::kOk) {
      if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
      *size = static_cast<uint32_t>(data.size());
    } else if (error == LabError::kBufferTooSmall) {
      *size = static_cast<uint32_t>(needed);
    }
    return ResultOf(error);
  });
}

int PhoneWaitReceived(const char* port, int usbInterface, uint32_t service, uint32_t size,
                      uint32_t timeoutMs) {
  if (port == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return ResultOf(lab.WaitReceived(port, usbInterface, service, size, timeoutMs));
  });
}

}  // namespace

extern "C" {

PLX_API int plx_lab_load_file(const char* path) {
  if (path == nullptr) return PLX_LAB_E_ARGUMENT;
  std::string error;
  auto spec = plx::lab::LabFileParser::ParseFile(path, &error);
  return WithLab([&](auto&) { return Load(spec, error); });
}

PLX_API int plx_lab_load_text(const char* json) {
  if (json == nullptr) return PLX_LAB_E_ARGUMENT;
  std::string error;
  auto spec = plx::lab::LabFileParser::ParseText(json, &error);
  return WithLab([&](auto&) { return Load(spec, error); });
}

PLX_API int plx_lab_load_default(void) {
  return WithLab([](auto&) { return Load(plx::lab::DefaultLabSpec(), ""); });
}

PLX_API uint32_t plx_lab_last_error(char* buffer, uint32_t size) {
  if (buffer != nullptr && size > 0) {
    size_t copied = std::min<size_t>(lastError.size(), size - 1);
    std::memcpy(buffer, lastError.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<uint32_t>(lastError.size());
}

PLX_API int plx_lab_plug(const char* port, const char* model, int mode, const char* serial) {
  if (port == nullptr || model == nullptr || mode < -1) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return ResultOf(lab.Plug(port, model, mode, serial ? serial : ""));
  });
}

PLX_API int plx_lab_unplug(const char* port) {
  if (port == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) { return ResultOf(lab.Unplug(port)); });
}

PLX_API int plx_lab_switch_mode(const char* port, int mode) {
  if (port == nullptr || mode < 0) return PLX_LAB_E_ARGUMENT;
  return WithLab(
      [&](plx::lab::LabDeviceStack& lab) { return ResultOf(lab.SwitchMode(port, mode)); });
}

PLX_API int plx_lab_wait_idle(uint32_t timeout_ms) {
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return lab.WaitIdle(timeout_ms) ? PLX_LAB_OK : PLX_LAB_E_TIMEOUT;
  });
}

PLX_API int plx_lab_set_fault(int kind, const char* path, int64_t arg, uint32_t error) {
  using plx::lab::FaultKind;
  if (path == nullptr || kind < PLX_LAB_FAULT_HUB_REQUEST || kind > PLX_LAB_FAULT_HUB_SLOW)
    return PLX_LAB_E_ARGUMENT;
  static const FaultKind kKinds[] = {FaultKind::kHubRequest,     FaultKind::kMissingString,
                                     FaultKind::kNeverComplete,  FaultKind::kIoError,
                                     FaultKind::kPullOnTransfer, FaultKind::kIgnoreCancel,
                                     FaultKind::kWriteTimeout,   FaultKind::kOpenError,
                                     FaultKind::kDiagReply,      FaultKind::kHubSlow};
  plx::lab::Fault fault{kKinds[kind - PLX_LAB_FAULT_HUB_REQUEST], path, arg, error};
  if (fault.kind == FaultKind::kDiagReply && (error & ~PLX_LAB_DIAG_ALL) != 0)
    return PLX_LAB_E_ARGUMENT;
  if (fault.kind == FaultKind::kHubSlow && (arg < 0 || arg > PLX_LAB_MAX_HUB_DELAY_MS))
    return PLX_LAB_E_ARGUMENT;
  if (fault.error == 0 &&
      (fault.kind == FaultKind::kHubRequest || fault.kind == FaultKind::kIoError ||
       fault.kind == FaultKind::kOpenError))
    fault.error = plx::os::kErrorGenFailure;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    lab.AddFault(fault);
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_release(const char* port, int usb_interface) {
  if (port == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return lab.Release(port, usb_interface) ? PLX_LAB_OK : PLX_LAB_E_NOTHING_HELD;
  });
}

PLX_API int64_t plx_lab_last_arrival_sent_ns(void) {
  plx::lab::LabDeviceStack* lab = Lab();
  return lab == nullptr ? 0 : lab->LastArrivalSentNs();
}

PLX_API int plx_lab_set_tick_step(uint32_t step_ms) {
  if (step_ms > PLX_LAB_MAX_TICK_STEP_MS) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    lab.SetTickStep(step_ms);
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_set_winusb(int installed) {
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    lab.SetWinUsbInstalled(installed != 0);
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_clear_faults(const char* path) {
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    lab.ClearFaults(path ? path : "");
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_respond(const char* port, int usb_interface, const uint8_t* data,
                            uint32_t size) {
  return PhoneRespond(port, usb_interface, kFunctionItself, data, size);
}

PLX_API int plx_lab_script(const char* port, int usb_interface, const uint8_t* expect,
                           uint32_t expect_size, const uint8_t* reply, uint32_t reply_size) {
  return PhoneScript(port, usb_interface, kFunctionItself, expect, expect_size, reply, reply_size);
}

PLX_API int plx_lab_received(const char* port, int usb_interface, uint8_t* buffer, uint32_t* size) {
  return PhoneReceived(port, usb_interface, kFunctionItself, buffer, size);
}

PLX_API int plx_lab_wait_received(const char* port, int usb_interface, uint32_t size,
                                  uint32_t timeout_ms) {
  return PhoneWaitReceived(port, usb_interface, kFunctionItself, size, timeout_ms);
}

PLX_API int plx_lab_service_respond(const char* port, int usb_interface, uint32_t service,
                                    const uint8_t* data, uint32_t size) {
  if (!ValidService(service)) return PLX_LAB_E_ARGUMENT;
  return PhoneRespond(port, usb_interface, service, data, size);
}

PLX_API int plx_lab_service_script(const char* port, int usb_interface, uint32_t service,
                                   const uint8_t* expect, uint32_t expect_size,
                                   const uint8_t* reply, uint32_t reply_size) {
  if (!ValidService(service)) return PLX_LAB_E_ARGUMENT;
  return PhoneScript(port, usb_interface, service, expect, expect_size, reply, reply_size);
}

PLX_API int plx_lab_service_received(const char* port, int usb_interface, uint32_t service,
                                     uint8_t* buffer, uint32_t* size) {
  if (!ValidService(service)) return PLX_LAB_E_ARGUMENT;
  return PhoneReceived(port, usb_interface, service, buffer, size);
}

PLX_API int plx_lab_service_wait_received(const char* port, int usb_interface, uint32_t service,
                                          uint32_t size, uint32_t timeout_ms) {
  if (!ValidService(service)) return PLX_LAB_E_ARGUMENT;
  return PhoneWaitReceived(port, usb_interface, service, size, timeout_ms);
}

PLX_API int plx_lab_set_windows_version(uint32_t major, uint32_t minor) {
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    lab.SetSystemVersion(major, minor);
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_start_switching_service(int behaviour, uint32_t status) {
  using plx::lab::ServiceAnswer;
  static const ServiceAnswer kAnswers[] = {ServiceAnswer::kSwitch, ServiceAnswer::kStatus,
                                           ServiceAnswer::kClose, ServiceAnswer::kSilent};
  if (behaviour < PLX_LAB_SERVICE_SWITCH || behaviour > PLX_LAB_SERVICE_SILENT)
    return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    return lab.StartSwitchingService(kAnswers[behaviour], status) ? PLX_LAB_OK
                                                                  : PLX_LAB_E_PORT_IN_USE;
  });
}

PLX_API int plx_lab_stop_switching_service(void) {
  return WithLab([](plx::lab::LabDeviceStack& lab) {
    lab.StopSwitchingService();
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_switching_service_requests(uint32_t* count) {
  if (count == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    *count = lab.SwitchingServiceRequests();
    return PLX_LAB_OK;
  });
}

}  // extern "C"

PLX_API int plx_lab_open_files(const char* port, int usb_interface, uint32_t* count) {
  if (port == nullptr || count == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    *count = lab.OpenFiles(port, usb_interface);
    return PLX_LAB_OK;
  });
}

PLX_API int plx_lab_network_addresses(const char* port, int usb_interface, char* host, char* device,
                                      uint32_t size) {
  if (port == nullptr || host == nullptr || device == nullptr) return PLX_LAB_E_ARGUMENT;
  return WithLab([&](plx::lab::LabDeviceStack& lab) {
    std::string hostAddress;
    std::string deviceAddress;
    const LabError error = lab.NetworkAddresses(port, usb_interface, &hostAddress, &deviceAddress);
    if (error != LabError::kOk) return ResultOf(error);
    if (hostAddress.size() >= size || deviceAddress.size() >= size) return PLX_LAB_E_BUFFER;
    std::memcpy(host, hostAddress.c_str(), hostAddress.size() + 1);
    std::memcpy(device, deviceAddress.c_str(), deviceAddress.size() + 1);
    return PLX_LAB_OK;
  });
}
