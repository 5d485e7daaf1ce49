#include "phone_nodes.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "at_modem.h"
#include "drivers/adb_driver.h"
#include "drivers/network_driver.h"
#include "drivers/r3x_driver.h"
#include "drivers/winusb_driver.h"
#include "firmware/adb_endpoint.h"
#include "firmware/boot_loader.h"
#include "firmware/echo_endpoint.h"
#include "firmware/fastboot_endpoint.h"
#include "firmware/qc_diag_responder.h"
#include "interface_classes.h"
#include "lab/drivers/imaging_driver.h"
#include "lab/drivers/storage_driver.h"
#include "lab/firmware/mass_storage_firmware.h"
#include "switch_driver.h"

namespace plx::lab {
namespace {

constexpr const char* kCompositeService = "usbccgp";
constexpr const char* kCompositeDescription = "USB Composite Device";
constexpr const char* kStorageService = "USBSTOR";
constexpr const char* kDiskService = "disk";
constexpr const char* kModemFilterService = "devarada";
constexpr int kPhoneDepth = 5;
constexpr int kMaxSerialLength = 64;

std::string Format(const char* format, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

uint32_t Fnv1a(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// A serial number Windows takes as the instance part: printable, no
// separators. Anything else makes Windows invent an ID from the port.
bool UsableSerial(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerialLength) return false;
  for (char c : serial)
    if (c <= ' ' || c > '~' || c == '\\' || c == ',') return false;
  return true;
}

// USBSTOR name parts: upper case, blanks as underscores, cut to `limit`.
std::string StoragePart(const std::string& text, size_t limit, const char* fallback) {
  std::string out = ToUpper(text.empty() ? fallback : text);
  if (out.size() > limit) out.resize(limit);
  for (char& c : out)
    if (c == ' ' || c == '\\') c = '_';
  return out;
}

bool HasFilter(const FunctionSpec& function, const char* name) {
  for (const auto& filter : function.lowerFilters)
    if (EqualsNoCase(filter, name)) return true;
  return false;
}

constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr size_t kInterfaceDescriptorLength = 9;

std::unique_ptr<BulkFirmware> MakeFirmware(const PhoneState& phone, FirmwareKind kind) {
  const PhoneModelSpec& model = *phone.model;
  switch (kind) {
    case FirmwareKind::kAdb:
      return std::make_unique<AdbEndpoint>("device::ro.product.name=" + model.product +
                                           ";ro.product.model=" + model.name + ";");
    case FirmwareKind::kFastboot:
      return std::make_unique<FastbootEndpoint>(std::map<std::string, std::string>{
          {"product", model.product}, {"serialno", phone.serial}, {"version", "0.4"}});
    case FirmwareKind::kEcho:
      return std::make_unique<EchoEndpoint>();
    case FirmwareKind::kNone:
    case FirmwareKind::kHost:
      break;
  }
  return nullptr;
}

// The interface's descriptor as the phone's configuration holds it.
os::UsbInterfaceDescriptor InterfaceDescriptorOf(const PhoneState& phone,
                                                 const UsbInterfaceSpec& usb) {
  os::UsbInterfaceDescriptor descriptor;
  const Bytes& configuration = phone.descriptors.configuration;
  for (size_t at = 0; at + 1 < configuration.size() && configuration[at] != 0;
       at += configuration[at]) {
    if (configuration[at + 1] == kInterfaceDescriptorType &&
        at + kInterfaceDescriptorLength <= configuration.size() &&
        configuration[at + 2] == usb.number) {
      std::memcpy(&descriptor, &configuration[at], sizeof descriptor);
      return descriptor;
    }
  }
  descriptor.bLength = kInterfaceDescriptorLength;
  descriptor.bDescriptorType = kInterfaceDescriptorType;
  descriptor.bInterfaceNumber = usb.number;
  descriptor.bNumEndpoints = static_cast<uint8_t>(usb.endpoints.size());
  descriptor.bInterfaceClass = usb.interfaceClass;
  descriptor.bInterfaceSubClass = usb.subclass;
  descriptor.bInterfaceProtocol = usb.protocol;
  return descriptor;
}

}  // namespace

std::string PhoneNodes::UniqueIdPart(int depth, const std::string& parentId, int index) {
  char text[48];
  std::snprintf(text, sizeof(text), "%d&%08X&0&%d", depth, Fnv1a(ToUpper(parentId)), index);
  return text;
}

os::DevInst PhoneNodes::AddDeviceNode(os::DevInst parent, const std::string& instanceId,
                                      const std::string& fallbackId) {
  os::DevInst node = tree_.AddNode(parent, instanceId);
  return node != 0 ? node : tree_.AddNode(parent, fallbackId);
}

bool PhoneNodes::Create(PhoneState& phone, const PhoneModeSpec& mode, os::DevInst hubNode,
                        const std::string& hubInstanceId, const std::string& location) {
  const PhoneModelSpec& model = *phone.model;
  std::string deviceId = Format("USB\\VID_%04X&PID_%04X", model.vendorId, mode.productId);
  int port = std::stoi(phone.port.substr(phone.port.rfind('.') + 1));
  std::string generated = deviceId + "\\" + UniqueIdPart(kPhoneDepth, hubInstanceId, port);
  std::string instanceId =
      UsableSerial(phone.serial) ? deviceId + "\\" + ToUpper(phone.serial) : generated;
  phone.node = AddDeviceNode(hubNode, instanceId, generated);
  if (phone.node == 0) return false;
  bool composite = mode.interfaces.size() > 1;
  std::string description =
      composite || model.product.empty() ? kCompositeDescription : model.product;
  phone.driverKey = tree_.NextDriverKey(kUsbSetupClass);
  std::string hardwareRev = deviceId + Format("&REV_%04X", mode.bcdDevice, 0);
  tree_.SetProperty(phone.node, os::kCmDrpHardwareId,
                    RegistryValue::MultiText({hardwareRev, deviceId}));
  tree_.SetProperty(phone.node, os::kCmDrpDriver, RegistryValue::Text(phone.driverKey));
  tree_.SetProperty(phone.node, os::kCmDrpLocationInformation, RegistryValue::Text(location));
  if (!model.manufacturer.empty())
    tree_.SetProperty(phone.node, os::kCmDrpMfg, RegistryValue::Text(model.manufacturer));
  if (mode.deviceFunction) AddDeviceFunction(phone, *mode.deviceFunction);
  if (!composite) {
    const UsbInterfaceSpec* only = mode.interfaces.empty() ? nullptr : &mode.interfaces[0];
    FunctionSpec function = only ? only->function : FunctionSpec{};
    tree_.SetProperty(phone.node, os::kCmDrpDeviceDesc, RegistryValue::Text(description));
    AddFunction(phone, only, function, phone.node);
    return true;
  }
  tree_.SetProperty(phone.node, os::kCmDrpDeviceDesc, RegistryValue::Text(description));
  tree_.SetProperty(phone.node, os::kCmDrpService, RegistryValue::Text(kCompositeService));
  const DeviceNode* parent = tree_.Find(phone.node);
  std::string parentId = parent ? parent->instanceId : instanceId;
  for (const auto& usb : mode.interfaces) {
    std::string childDevice = deviceId + Format("&MI_%02X", usb.number, 0);
    char instance[16];
    std::snprintf(instance, sizeof(instance), "%04X", usb.number);
    std::string id = childDevice + "\\" + UniqueIdPart(kPhoneDepth + 1, parentId, 0);
    id.resize(id.rfind('&') + 1);
    id += instance;
    os::DevInst child = tree_.AddNode(phone.node, id);
    if (child == 0) continue;
    tree_.SetProperty(
        child, os::kCmDrpHardwareId,
        RegistryValue::MultiText({hardwareRev + Format("&MI_%02X", usb.number, 0), childDevice}));
    AddFunction(phone, &usb, usb.function, child);
  }
  return true;
}

void PhoneNodes::SetCommonProperties(os::DevInst node, const std::string& description,
                                     const std::string& service, const os::Guid& setupClass) {
  if (!description.empty())
    tree_.SetProperty(node, os::kCmDrpDeviceDesc, RegistryValue::Text(description));
  if (!service.empty()) tree_.SetProperty(node, os::kCmDrpService, RegistryValue::Text(service));
  tree_.SetProperty(node, os::kCmDrpClassGuid, RegistryValue::Text(FormatGuid(setupClass)));
}

namespace {

// The firmware speaks the framing its function names, else the one its USB
// interface's protocol byte announces.
std::shared_ptr<LabDriver> MakeR3xDriver(const UsbInterfaceSpec* usb,
                                         const FunctionSpec& function) {
  constexpr uint8_t kDaduProtocol = 1;
  const bool dadu = usb != nullptr && usb->protocol == kDaduProtocol;
  const TestFraming framing =
      function.testFirmware.framing.value_or(dadu ? TestFraming::kDadu : TestFraming::kR3x);
  auto firmware =
      function.firmware == FirmwareKind::kHost
          ? nullptr
          : std::make_unique<TestCommandResponder>(framing, function.testFirmware.commands);
  const uint8_t number = usb != nullptr ? usb->number : 0;
  const bool bulkPipes = usb != nullptr && !usb->endpoints.empty();
  return std::make_shared<R3xDriver>(number, bulkPipes, std::move(firmware));
}

}  // namespace

std::shared_ptr<LabDriver> PhoneNodes::MakeDriver(const PhoneState& phone,
                                                  const UsbInterfaceSpec* usb,
                                                  const FunctionSpec& function) {
  int id = phone.id;
  auto scheduler = scheduler_;
  ModeSwitchRequest request = [scheduler, id](int mode) {
    return scheduler && scheduler(id, mode);
  };
  bool modemFilter = HasFilter(function, kModemFilterService);
  const bool leavesBeforeStatus = phone.model->leavesBeforeStatus;
  switch (function.driver) {
    case DriverKind::kSerial:
      return std::make_shared<SerialPort>(std::make_unique<AtModem>(request), modemFilter, request);
    case DriverKind::kDiag:
      return std::make_shared<SerialPort>(nullptr, modemFilter, request);
    case DriverKind::kQcDiag:
      return std::make_shared<SerialPort>(std::make_unique<QcDiagResponder>(), modemFilter,
                                          request);
    case DriverKind::kBoot:
      return std::make_shared<SerialPort>(std::make_unique<BootLoader>(function.bootCommands),
                                          modemFilter, request);
    case DriverKind::kSwitch:
      return std::make_shared<SwitchDriver>(request, leavesBeforeStatus);
    case DriverKind::kR3x:
      return MakeR3xDriver(usb, function);
    case DriverKind::kAdb:
      return std::make_shared<AdbDriver>(
          phone.descriptors.device,
          function.pipes.empty() ? std::vector<std::string>{"BulkRead", "BulkWrite"}
                                 : function.pipes,
          MakeFirmware(phone, function.firmware),
          BulkFunction::InMaxPacketOf(usb != nullptr ? usb->endpoints
                                                     : std::vector<EndpointSpec>{}));
    case DriverKind::kWinUsb:
      if (usb == nullptr) break;
      return std::make_shared<WinUsbDriver>(InterfaceDescriptorOf(phone, *usb), usb->endpoints,
                                            MakeFirmware(phone, function.firmware));
    case DriverKind::kDisk:
      return std::make_shared<StorageDriver>(std::make_unique<MassStorageFirmware>(request),
                                             leavesBeforeStatus);
    case DriverKind::kImage:
      return std::make_shared<ImagingDriver>(request, leavesBeforeStatus);
    case DriverKind::kNetwork:
      return std::make_shared<NetworkDriver>(
          function, usb != nullptr && !usb->text.empty() ? usb->text : phone.model->product);
    case DriverKind::kGeneric:
      break;
  }
  return std::make_shared<LabDriver>();
}

void PhoneNodes::Expose(os::DevInst node, const std::vector<os::Guid>& classes,
                        const std::shared_ptr<LabDriver>& driver) {
  for (const auto& guid : classes) {
    const auto& entry = tree_.AddInterface(node, guid, driver);
    changes_.push_back({LabChange::Kind::kArrival, guid, entry.broadcastPath});
  }
}

void PhoneNodes::AddFunction(PhoneState& phone, const UsbInterfaceSpec* usb,
                             const FunctionSpec& function, os::DevInst node) {
  int number = usb ? usb->number : -1;
  auto driver = MakeDriver(phone, usb, function);
  driver->SetOwner(phone.port, number);
  phone.drivers[number] = driver;
  os::Guid setupClass = function.interfaceClasses.empty()
                            ? kUsbSetupClass
                            : SetupClassFor(function.interfaceClasses.front());
  std::string description = usb && !usb->text.empty() ? usb->text : phone.model->product;
  if (node != phone.node) {
    tree_.SetProperty(node, os::kCmDrpDriver, RegistryValue::Text(tree_.NextDriverKey(setupClass)));
    SetCommonProperties(node, description, "", setupClass);
  }
  std::string service = function.driver == DriverKind::kDisk ? kStorageService : function.service;
  if (!service.empty()) tree_.SetProperty(node, os::kCmDrpService, RegistryValue::Text(service));
  if (!function.lowerFilters.empty())
    tree_.SetProperty(node, os::kCmDrpLowerFilters,
                      RegistryValue::MultiText(function.lowerFilters));
  if (!function.friendlyName.empty())
    tree_.SetProperty(node, os::kCmDrpFriendlyName, RegistryValue::Text(function.friendlyName));
  if (function.driver == DriverKind::kDisk) {
    AddDisk(phone, function, node, driver);
    return;
  }
  Expose(node, function.interfaceClasses, driver);
}

void PhoneNodes::AddDeviceFunction(PhoneState& phone, const FunctionSpec& function) {
  auto driver = MakeDriver(phone, nullptr, function);
  driver->SetOwner(phone.port, kDeviceFunction);
  phone.drivers[kDeviceFunction] = driver;
  // It sits above the device's own driver, as a filter of its node.
  if (!function.service.empty())
    tree_.SetProperty(phone.node, os::kCmDrpUpperFilters,
                      RegistryValue::MultiText({function.service}));
  Expose(phone.node, function.interfaceClasses, driver);
}

void PhoneNodes::AddDisk(PhoneState& phone, const FunctionSpec& function, os::DevInst usbNode,
                         const std::shared_ptr<LabDriver>& driver) {
  const PhoneModelSpec& model = *phone.model;
  const PhoneModeSpec* mode = model.FindMode(phone.mode);
  unsigned bcd = mode ? mode->bcdDevice : 0x0100;
  char revision[16];
  std::snprintf(revision, sizeof(revision), "%X.%02X", (bcd >> 8) & 0xFF, bcd & 0xFF);
  std::string deviceId = "USBSTOR\\DISK&VEN_" + StoragePart(model.manufacturer, 8, "PHONE") +
                         "&PROD_" + StoragePart(model.product, 16, "DISK") + "&REV_" + revision;
  const DeviceNode* parent = tree_.Find(usbNode);
  std::string fallback = deviceId + "\\" + UniqueIdPart(7, parent ? parent->instanceId : "", 0);
  std::string instance =
      UsableSerial(phone.serial) ? deviceId + "\\" + ToUpper(phone.serial) + "&0" : fallback;
  os::DevInst disk = AddDeviceNode(usbNode, instance, fallback);
  if (disk == 0) return;
  os::Guid diskSetup = SetupClassFor(kDiskInterfaceClass);
  tree_.SetProperty(disk, os::kCmDrpDriver, RegistryValue::Text(tree_.NextDriverKey(diskSetup)));
  SetCommonProperties(disk, model.product + " USB Device", kDiskService, diskSetup);
  std::vector<os::Guid> classes = function.interfaceClasses;
  if (classes.empty()) classes.push_back(kDiskInterfaceClass);
  Expose(disk, classes, driver);
}

}  // namespace plx::lab
