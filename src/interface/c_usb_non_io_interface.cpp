#include "interface/c_usb_non_io_interface.h"

#include <algorithm>
#include <array>
#include <new>

#include "core/log.h"
#include "core/supervisor.h"
#include "discovery/interface_classes.h"
#include "interface/held_requests.h"
#include "interface/storage_switch_requests.h"
#include "interface/switching_service_client.h"
#include "interface/unique_device_handle.h"
#include "os/device_stack.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_nonio";
constexpr char kInterfaceSection[] = "USB_INTERFACE";

constexpr uint32_t kReadWrite = os::kGenericRead | os::kGenericWrite;
constexpr uint32_t kShareReadWrite = os::kFileShareRead | os::kFileShareWrite;
constexpr uint32_t kStorageWaitMs = 2000;
constexpr uint8_t kScsiGood = 0;

struct ClassType {
  Guid guid;
  uint32_t type;
};
constexpr ClassType kClassTypes[] = {
    {kDiskInterfaceClass, kDiskType},          {kNonIoClassF33F, kF33fDeviceType},
    {kWpdInterfaceClass, kPortableDeviceType}, {kImageInterfaceClass, kStillImageType},
    {kNonIoClassFF24, kFf24DeviceType},
};

}  // namespace

// A SCSI or imaging request and the buffer the driver reads and, for SCSI,
// writes back its status into until the request ends; kept by HeldRequests
// when the driver holds it past its cancellation.
struct StorageRequest : RequestRecord {
  std::array<uint8_t, std::max(kScsiPassThroughSize, kImagingRequestSize)> buffer{};
  uint32_t inSize = 0;
  uint32_t outSize = 0;  // the same buffer; 0 for none
  uint32_t returned = 0;
};

CUSBNonIOInterface::~CUSBNonIOInterface() = default;

uint32_t CUSBNonIOInterface::WriteData(uint32_t, const uint8_t*, uint32_t* length, uint32_t) {
  if (length != nullptr) *length = 0;
  return kInterfaceNotAvailable;
}

uint32_t CUSBNonIOInterface::ReadData(uint32_t, uint8_t*, uint32_t* length, uint32_t) {
  if (length != nullptr) *length = 0;
  return kInterfaceNotAvailable;
}

void CUSBNonIOInterface::Attach(const uint8_t* descriptor, const DeviceEvent* event,
                                const std::string& pidText, const HubLocation& location) {
  PLX_ASSERT(descriptor != nullptr);
  PLX_ASSERT(event != nullptr);
  if (event == nullptr) return;
  PLX_ASSERT(event->deviceId != kNoDeviceId);
  PLX_ASSERT(!event->devicePath.empty());
  PLX_ASSERT(!pidText.empty());

  descriptor_ = descriptor;
  devicePath_ = event->devicePath;
  m_strPID = pidText;
  deviceId_ = event->deviceId;
  classGuid_ = event->interfaceClass;
  // String index 0 names no string (string 0 is the language list).
  if (descriptor_ != nullptr && descriptor_[kInterfaceDescriptorString] != 0) {
    ReadInterfaceString(location);
  }
  SetTypeFromClass();
  PLX_LOG_INFO(deviceId_, "m_eINTF = (%d)", static_cast<int>(m_eINTF));
}

void CUSBNonIOInterface::SetTypeFromClass() {
  const Guid guid = ToGuid(classGuid_);
  for (const ClassType& entry : kClassTypes) {
    if (guid == entry.guid) {
      m_eINTF = entry.type;
      return;
    }
  }
  if (guid == kNonIoClassF12D) {
    int32_t type = 0;
    Supervisor::Instance().GetSettings().GetIntDefault(kInterfaceSection, m_strPID, 0, type);
    m_eINTF = static_cast<uint32_t>(type);
    return;
  }
  PLX_ASSERT(false);
}

uint32_t CUSBNonIOInterface::SwitchMode(uint32_t mode) {
  if (CUSBInterface::SwitchMode(mode) == kInterfaceOk) return kInterfaceOk;
  switch (m_eINTF) {
    case kDiskType:
      return SwitchDisk(mode);
    case kStillImageType:
      return ImagingSwitch(mode);
    default:
      return kInterfaceNotAvailable;
  }
}

uint32_t CUSBNonIOInterface::SwitchDisk(uint32_t mode) {
  if (ServiceSystem()) {
    if (SwitchingServiceClient(deviceId_).Switch(devicePath_, mode) == kInterfaceOk) {
      return kInterfaceOk;
    }
    PLX_LOG_ERROR(deviceId_, "Failed to SWITCH using service.");
  }
  PLX_LOG_INFO(deviceId_, "Try to SWITCH using SCSI.");
  return ScsiSwitch(mode);
}

bool CUSBNonIOInterface::ServiceSystem() {
  uint32_t major = 0;
  uint32_t minor = 0;
  return os::Devices().GetSystemVersion(&major, &minor) && major >= kServiceSystemMajorVersion;
}

// The request's buffer is also its output, so that the command's SCSI
// status comes back: a phone that refuses the command has not switched.
uint32_t CUSBNonIOInterface::ScsiSwitch(uint32_t mode) {
  auto request = std::unique_ptr<StorageRequest>(new (std::nothrow) StorageRequest);
  uint32_t status = kInterfaceNoHandle;
  if (request != nullptr) {
    const ScsiPassThrough command = MakeScsiSwitchRequest(mode);
    std::copy(command.begin(), command.end(), request->buffer.begin());
    request->inSize = request->outSize = kScsiPassThroughSize;
    status = RunStorageRequest(kIoctlScsiPassThrough, std::move(request), "SCSI pass-thru");
  }
  PLX_LOG_INFO(deviceId_, "SCSI pass-thru switch, error = (%d)", static_cast<int>(status));
  return status;
}

uint32_t CUSBNonIOInterface::ImagingSwitch(uint32_t mode) {
  auto request = std::unique_ptr<StorageRequest>(new (std::nothrow) StorageRequest);
  uint32_t status = kInterfaceNoHandle;
  if (request != nullptr) {
    const ImagingRequest command = MakeImagingSwitchRequest(mode);
    std::copy(command.begin(), command.end(), request->buffer.begin());
    request->inSize = kImagingRequestSize;
    status = RunStorageRequest(kIoctlImagingSwitch, std::move(request), "Imaging");
  }
  PLX_LOG_INFO(deviceId_, "Imaging switch, error = (%d)", static_cast<int>(status));
  return status;
}

uint32_t CUSBNonIOInterface::RunStorageRequest(uint32_t code,
                                               std::unique_ptr<StorageRequest> request,
                                               const char* name) {
  os::DeviceStack& devices = os::Devices();
  UniqueDeviceHandle device(devices.OpenDevice(devicePath_.c_str(), kReadWrite, kShareReadWrite,
                                               os::kOpenExisting, os::kFileFlagOverlapped));
  if (!device) {
    PLX_LOG_ERROR_LAST(deviceId_, "Failed to create handle");
    return kInterfaceNoHandle;
  }
  request->done.reset(os::CreateEvent(true, false));
  if (!request->done) {
    PLX_LOG_ERROR_LAST(deviceId_, "Failed to create overlapped event");
    return kInterfaceNoHandle;
  }
  request->overlapped.event = request->done.get();
  uint8_t* out = request->outSize != 0 ? request->buffer.data() : nullptr;
  // A request that the driver fails at once sets no event: only the call's
  // own result tells it.
  if (!devices.IoControl(device.get(), code, request->buffer.data(), request->inSize, out,
                         request->outSize, &request->returned, &request->overlapped) &&
      os::LastError() != os::kErrorIoPending) {
    PLX_LOG_ERROR_LAST(deviceId_, "%s request failed", name);
    return kInterfaceNoCompletion;
  }
  return AwaitStorageRequest(device.get(), std::move(request), name);
}

uint32_t CUSBNonIOInterface::AwaitStorageRequest(os::DeviceHandle device,
                                                 std::unique_ptr<StorageRequest> request,
                                                 const char* name) {
  os::DeviceStack& devices = os::Devices();
  if (os::WaitForEvent(request->done.get(), kStorageWaitMs) != os::WaitResult::kSignaled) {
    devices.CancelIo(device);
    PLX_LOG_ERROR_LAST(deviceId_, "ImagingIO overlap error");
    if (HeldRequests::StillRunning(device, *request)) {
      PLX_LOG_ERROR(deviceId_, "%s request still held by the driver", name);
      HeldRequests::Instance().Keep(std::move(request));
    }
    return kInterfaceNoCompletion;
  }
  // Completion in time is success: a phone that obeys often leaves the bus
  // before the status phase, and the driver then ends the request with the
  // device's error; nor need the storage port return the record of a
  // command without data or sense. Only a status that came back can refuse.
  if (!devices.GetOverlappedResult(device, &request->overlapped, &request->returned, false)) {
    PLX_LOG_INFO(deviceId_, "%s request ended with error (%u)", name, os::LastError());
    return kInterfaceOk;
  }
  if (request->outSize == 0) return kInterfaceOk;
  uint8_t scsiStatus = 0;
  if (!ScsiReplyStatus(request->buffer, request->returned, &scsiStatus)) {
    PLX_LOG_INFO(deviceId_, "%s reply without a status (%d bytes)", name,
                 static_cast<int>(request->returned));
    return kInterfaceOk;
  }
  if (scsiStatus != kScsiGood) {
    PLX_LOG_ERROR(deviceId_, "%s refused, SCSI status = (%d)", name, static_cast<int>(scsiStatus));
    return kInterfaceNoCompletion;
  }
  return kInterfaceOk;
}

}  // namespace plx
