#include "session/c_usb_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/registered_messages.h"
#include "core/settings.h"
#include "core/text_field.h"
#include "discovery/interface_classes.h"
#include "discovery/usb_utility.h"
#include "interface/c_usb_adb_interface.h"
#include "interface/c_usb_interface.h"
#include "interface/c_usb_lan_interface.h"
#include "interface/c_usb_non_io_interface.h"
#include "interface/c_usb_port_interface.h"
#include "interface/c_usb_r3x_interface.h"
#include "interface/c_usb_winusb_interface.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_session";
constexpr uint32_t kTextCapacity = 256;  // 255 characters and the NUL

// Device descriptor and configuration descriptor offsets.
constexpr size_t kIdProduct = 10;
constexpr size_t kIdManufacturerIndex = 14;
constexpr size_t kIdProductIndex = 15;
constexpr size_t kIdSerialIndex = 16;
constexpr size_t kTotalLength = 2;
constexpr size_t kNumInterfaces = 4;
constexpr size_t kConfigurationIndex = 6;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The vendor ID of the phone family, as fastboot rule 1 looks for it in a
// device path; "VENDOR" "FastbootVendor" names another ("vid_xxxx" or four
// hexadecimal digits).
constexpr char kFamilyVendorText[] = "vid_f1a0";
constexpr char kVendorSection[] = "VENDOR";
constexpr char kFastbootVendorKey[] = "FastbootVendor";
constexpr size_t kVendorDigits = 4;

std::string FastbootVendorText() {
  std::string value;
  if (Supervisor::Instance().GetSettings().GetString(kVendorSection, kFastbootVendorKey, value) !=
      kOk) {
    return kFamilyVendorText;
  }
  value = Lower(value);
  if (value.rfind("vid_", 0) == 0) value.erase(0, 4);
  if (value.size() != kVendorDigits ||
      !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return kFamilyVendorText;
  }
  return "vid_" + value;
}

// The ADB-class rules: a fastboot interface (type 28) when the first that
// holds is found, else an ADB interface (type 23).
bool IsFastboot(const std::string& product, const std::string& path) {
  return (Contains(product, "fastboot") && Contains(path, FastbootVendorText().c_str())) ||
         (Contains(path, "vid_18d1&pid_d00d") && Contains(product, "halvex ap flash")) ||
         (Contains(path, "vid_18d1&pid_708c") && product == "fastboot") ||
         Contains(product, "halvex boot");
}

// The disk, still-image and portable-media classes, in the order the
// recognition table tries them.
constexpr Guid kStorageClasses[] = {
    kDiskInterfaceClass, kImageInterfaceClass, kNonIoClassF33F,
    kWpdInterfaceClass,  kNonIoClassFF24,      kNonIoClassF12D,
};

bool IsStorageClass(const Guid& guid) {
  return std::find(std::begin(kStorageClasses), std::end(kStorageClasses), guid) !=
         std::end(kStorageClasses);
}

}  // namespace

CUSBSession::CUSBSession(const DeviceEvent& event, const DeviceBlock& block)
    : hubPath_(block.hubLocation.hubPath),
      hubPort_(block.hubLocation.port),
      configurationLength_(std::min(block.configLength, kConfigDescriptorCapacity)),
      deviceKey_(event.deviceKey) {
  deviceId_ = event.deviceId;
  std::memcpy(configuration_, block.configDescriptor, configurationLength_);
  std::memcpy(deviceDescriptor_, block.deviceDescriptor, kDeviceDescriptorSize);
  char pid[16];
  std::snprintf(pid, sizeof pid, "pid_%04x",
                deviceDescriptor_[kIdProduct] | deviceDescriptor_[kIdProduct + 1] << 8);
  pidText_ = pid;
}

CUSBSession::~CUSBSession() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& object : interfaces_) object->Close(0);
  interfaces_.clear();
}

// --- Device texts ------------------------------------------------------------

void CUSBSession::ReadText(std::string& text, uint8_t index, const char* line) {
  // Index 0 names no string (string 0 is the language list).
  if (!text.empty() || index == 0) return;
  char buffer[kTextCapacity] = {};
  const HubLocation location{hubPath_, hubPort_};
  if (UsbUtility::GetStringDescriptor(location, buffer, kTextCapacity, index) != kUsbOk) return;
  text = buffer;
  PLX_LOG_INFO(deviceId_, line, text.c_str());
}

// Under the lock, so that the read and the ADB rules' lower-casing follow
// one another whole: a host's device-information call reads it too.
void CUSBSession::ReadProductText() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string product = GetProductText();
  if (!product.empty()) return;
  ReadText(product, deviceDescriptor_[kIdProductIndex], "Product string = (%s)");
  if (!product.empty()) SetProductText(std::move(product));
}

std::string CUSBSession::LowerProductText() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  ReadProductText();
  std::string product = Lower(GetProductText());
  SetProductText(product);
  return product;
}

// --- Classification ----------------------------------------------------------

std::shared_ptr<CUSBInterface> CUSBSession::Classify(const DeviceEvent& event) {
  const Guid guid = ToGuid(event.interfaceClass);
  if (IsStorageClass(guid)) return std::make_shared<CUSBNonIOInterface>();
  if (guid == kModemInterfaceClass || guid == kComPortInterfaceClass) {
    return std::make_shared<CUSBPortInterface>();
  }
  if (guid == kR3xInterfaceClass) return std::make_shared<CUSBR3XInterface>();
  if (guid == kAdbInterfaceClass) return ClassifyAdb(event);
  if (guid == kNdisLanInterfaceClass) return std::make_shared<CUSBLANInterface>();
  PLX_LOG_ERROR(deviceId_, "Unrecognized interface");
  return nullptr;
}

// A fastboot interface that the ADB driver does not answer is WinUSB's.
std::shared_ptr<CUSBInterface> CUSBSession::ClassifyAdb(const DeviceEvent& event) {
  const std::string product = LowerProductText();
  const std::string& path = event.devicePath;
  if (!IsFastboot(product, path)) return std::make_shared<CUSBADBInterface>(kAdbType);
  if (UsbUtility::ProbeAdbDescriptor(path)) {
    return std::make_shared<CUSBADBInterface>(kFastbootType);
  }
  return std::make_shared<CUSBWinUSBInterface>(kFastbootType);
}

std::shared_ptr<CUSBInterface> CUSBSession::CreateInterface(DeviceEvent* event) {
  std::shared_ptr<CUSBInterface> object = Classify(*event);
  ReadProductText();
  SetPathText(event->devicePath);
  if (!object) return nullptr;

  const int32_t number = UsbUtility::GetInterfaceNumber(event->devicePath);
  std::span<const uint8_t> descriptor;
  const std::span<const uint8_t> configuration(configuration_, configurationLength_);
  if (UsbUtility::FindDescriptor(configuration, kFindInterface, number, descriptor) != kUsbOk) {
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  interfaces_.push_back(object);
  object->Attach(descriptor.data(), event, pidText_, HubLocation{hubPath_, hubPort_});
  PLX_LOG_INFO(deviceId_, "Interface added, array size = (%d)",
               static_cast<int>(interfaces_.size()));
  return object;
}

// --- Arrival and removal -----------------------------------------------------

bool CUSBSession::OnInterfaceArrival(DeviceEvent* event) {
  bool added = false;
  if (!HoldsPath(event->devicePath)) {
    std::shared_ptr<CUSBInterface> object = CreateInterface(event);
    if (object) {
      std::vector<uint32_t> types;
      if (object->GetTypes(types)) {
        std::lock_guard<std::recursive_mutex> lock(lock_);  // SwitchModeAll reads it
        switchType_ = DeclaredInterfaceCount() == 1 ? types[0] : 0;
      }
      PostForEachType(RegisteredMessages::Get().interfaceArrival, *object);
      added = true;
    } else {
      // Kept so that the removal of this path reaches the session too: a
      // phone without a single object must still end with its removal.
      std::lock_guard<std::recursive_mutex> lock(lock_);
      unboundPaths_.push_back(event->devicePath);
    }
    IndexPath(event->devicePath);
  }
  SendNotification(event);
  return added;
}

bool CUSBSession::HoldsPath(const std::string& devicePath) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return FindInterface(devicePath) != nullptr ||
         std::find(unboundPaths_.begin(), unboundPaths_.end(), devicePath) != unboundPaths_.end();
}

uint32_t CUSBSession::OnInterfaceRemoval(DeviceEvent* event) {
  std::shared_ptr<CUSBInterface> removed;
  bool held = false;
  bool empty = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (auto it = interfaces_.rbegin(); it != interfaces_.rend(); ++it) {
      if ((*it)->GetDevicePath() != event->devicePath) continue;
      removed = *it;
      interfaces_.erase(std::next(it).base());
      break;
    }
    held = removed != nullptr || std::erase(unboundPaths_, event->devicePath) != 0;
    empty = interfaces_.empty() && unboundPaths_.empty();
    // Before the notification: an arrival can run inside its send, and must
    // not join a session that is about to let go of its device.
    if (empty) MarkLeaving();
  }
  if (held) UnindexPath(event->devicePath);
  if (empty) Supervisor::Instance().GetSessionMgr().OnSessionDead(*this);
  if (removed) {
    PostForEachType(RegisteredMessages::Get().interfaceRemoval, *removed);
    // A host call that still uses the object holds its own reference; the
    // device's removal has already failed its transfer, and the last holder
    // closes the handles.
    removed.reset();
  }
  SendNotification(event);
  if (empty) Leave();
  return 0;
}

void CUSBSession::PostForEachType(uint32_t message, CUSBInterface& object) {
  std::vector<uint32_t> types;
  object.GetTypes(types);
  for (uint32_t type : types) {
    Supervisor::Instance().GetDispatcher().Post(message, deviceId_, static_cast<os::LParam>(type),
                                                false, false);
  }
}

void CUSBSession::SendNotification(DeviceEvent* event) {
  Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().notification,
                                              reinterpret_cast<os::WParam>(event), 0, true, true);
}

// --- Lookups -----------------------------------------------------------------

std::shared_ptr<CInterface> CUSBSession::GetInterface(uint32_t interfaceType) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& object : interfaces_) {
    if (object->IsType(interfaceType)) return object;
  }
  return nullptr;
}

std::shared_ptr<CInterface> CUSBSession::FindInterface(const std::string& devicePath) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& object : interfaces_) {
    if (object->MatchesPath(devicePath)) return object;
  }
  return nullptr;
}

std::vector<std::shared_ptr<CInterface>> CUSBSession::GetInterfaces() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return {interfaces_.begin(), interfaces_.end()};
}

void CUSBSession::OnTimer(PostponedEvent* event) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& object : interfaces_) object->DispatchDelayTimer(event);
}

// --- Mode switch and device information -------------------------------------

uint32_t CUSBSession::SwitchModeAll(uint32_t mode) {
  uint32_t result = kNotSwitched;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (auto& object : interfaces_) {
    if (switchType_ != 0 && !object->IsType(switchType_)) continue;
    result = object->SwitchMode(mode);
    if (result == kOk) break;
  }
  return result;
}

namespace {

constexpr char kNetworkingInterface[] = "halvex networking interface";
constexpr uint32_t kMsdAllInterfaces = 0x8FFF;
constexpr uint32_t kSingleFieldValue = 255;

// "1,x" gives x, "2,..." gives 0x8FFF, anything else 0; a lone "1" gives 255.
uint32_t SwitchValue(const std::string& value) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
    fields.push_back(value.substr(start, comma - start));
  }
  fields.push_back(value.substr(start));
  const int32_t first = Settings::ToInt(fields[0]);
  const uint32_t second =
      fields.size() > 1 ? static_cast<uint32_t>(Settings::ToInt(fields[1])) : kSingleFieldValue;
  if (first == 1) return second;
  if (first == 2) return kMsdAllInterfaces;
  return 0;
}

std::string LastField(const std::string& value) {
  const size_t comma = value.rfind(',');
  return comma == std::string::npos ? value : value.substr(comma + 1);
}

bool FindSetting(const char* section, const std::vector<std::string>& keys, std::string& value) {
  Settings& settings = Supervisor::Instance().GetSettings();
  for (const std::string& key : keys) {
    if (settings.GetString(section, key, value) == kOk) return true;
  }
  return false;
}

bool IsNetworkingInterface(const CUSBInterface& object) {
  return Lower(object.GetInterfaceString()) == kNetworkingInterface;
}

}  // namespace

// The first networking interface of the phone knows its address; without
// one the text keeps its value.
void CUSBSession::ReadNetworkAddress() {
  for (auto& object : interfaces_) {
    auto lan = std::dynamic_pointer_cast<CUSBLANInterface>(object);
    if (lan && IsNetworkingInterface(*lan)) {
      networkAddressText_ = lan->GetDeviceAddress();
      return;
    }
  }
}

void CUSBSession::GetSwitchConfig(uint32_t& autoSwitch, uint32_t& msdConfiguration) {
  const std::string first = pidText_ + "." + GetProductText();
  const std::string second = pidText_;
  const std::string third = std::to_string(switchType_);
  std::string value;
  msdConfiguration = 0;
  if (FindSetting("VZWMSD", {first, second}, value)) {
    msdConfiguration = SwitchValue(value);
    PLX_LOG_INFO(deviceId_, "vzw msd sop is = (%s), MSD config is %d", LastField(value).c_str(),
                 static_cast<int>(msdConfiguration));
  }
  autoSwitch = 0;
  if (FindSetting("AUTO_SWITCH", {first, second, third}, value)) {
    PLX_LOG_INFO(deviceId_, "m_sop = (%s)", value.c_str());
    autoSwitch = SwitchValue(value);
  }
}

uint32_t CUSBSession::GetDeviceInfo(DeviceInfo* record) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const uint32_t total = TotalConfigurationLength();
  // Without a record there is no capacity to compare: nothing fits.
  if (record == nullptr || record->capacity == nullptr || total > *record->capacity) {
    return kCapacityTooSmall;
  }
  *record->capacity = total;
  ReadText(configurationText_, configuration_[kConfigurationIndex], "Configuration string = (%s)");
  ReadText(serialText_, deviceDescriptor_[kIdSerialIndex], "Serial number string = (%s)");
  ReadText(manufacturerText_, deviceDescriptor_[kIdManufacturerIndex],
           "Manufacturer string = (%s)");
  ReadProductText();
  ReadNetworkAddress();
  GetSwitchConfig(autoSwitch_, msdConfiguration_);

  CopyText(record->serialNumber, serialText_);
  CopyText(record->manufacturer, manufacturerText_);
  CopyText(record->product, GetProductText());
  CopyText(record->configuration, configurationText_);
  CopyText(record->networkAddress, networkAddressText_);
  record->autoSwitch = autoSwitch_;
  record->msdConfiguration = msdConfiguration_;

  std::memset(record->interfaces, 0, sizeof record->interfaces);
  for (size_t i = 0; i < PLX_DEVICE_INFO_INTERFACES; ++i) {
    InterfaceEntry& entry = record->interfaces[i];
    if (i >= interfaces_.size()) {
      entry.interfaceNumber = kNoInterfaceNumber;
      continue;
    }
    entry.interfaceNumber = interfaces_[i]->GetInterfaceNumber();
    CopyText(entry.interfaceString, interfaces_[i]->GetInterfaceString());
  }
  return kOk;
}

uint32_t CUSBSession::GetNetworkTypes(InterfaceTypeList* record) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::vector<uint32_t> types;
  for (auto& object : interfaces_) {
    if (IsNetworkingInterface(*object)) object->GetTypes(types);
  }
  if (record == nullptr) return kOk;
  if (types.size() > PLX_MAX_NETWORK_TYPES) {
    PLX_LOG_WARNING(deviceId_, "Network types cut to %d of %d", PLX_MAX_NETWORK_TYPES,
                    static_cast<int>(types.size()));
    types.resize(PLX_MAX_NETWORK_TYPES);
  }
  record->count = static_cast<uint32_t>(types.size());
  std::copy(types.begin(), types.end(), record->types);
  return kOk;
}

uint16_t CUSBSession::TotalConfigurationLength() const {
  return static_cast<uint16_t>(configuration_[kTotalLength] | configuration_[kTotalLength + 1]
                                                                  << 8);
}

uint8_t CUSBSession::DeclaredInterfaceCount() const { return configuration_[kNumInterfaces]; }

}  // namespace plx
