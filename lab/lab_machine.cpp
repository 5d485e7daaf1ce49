#include "lab_machine.h"

#include <charconv>
#include <cstdio>

#include "interface_classes.h"
#include "phone_nodes.h"

namespace plx::lab {
namespace {

constexpr const char* kPciBusInstanceId = "ACPI\\PNP0A03\\0";
constexpr const char* kHighSpeedService = "usbehci";
constexpr int kControllerDepth = 3;
constexpr int kRootHubDepth = 4;
constexpr int kExternalHubDepth = 5;
constexpr uint8_t kHighSpeed = 2;
constexpr uint8_t kFullSpeed = 1;

std::string Printf(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
  char text[128];
  std::snprintf(text, sizeof(text), format, a, b, c, d);
  return text;
}

std::vector<int> SplitPath(const std::string& path) {
  std::vector<int> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('.', begin);
    if (end == std::string::npos) end = path.size();
    int value = -1;
    auto [ptr, error] = std::from_chars(path.data() + begin, path.data() + end, value);
    if (error != std::errc() || ptr != path.data() + end || value < 0) return {};
    parts.push_back(value);
    begin = end + 1;
  }
  return parts;
}

void AddNodesChanged(LabChanges& changes) {
  changes.push_back({LabChange::Kind::kNodesChanged, {}, {}});
}

}  // namespace

LabMachine::LabMachine(DeviceTree& tree, LabFaults& faults, SwitchStarter starter)
    : tree_(tree), faults_(faults), starter_(std::move(starter)) {}

LabChanges LabMachine::Build(const LabSpec& spec) {
  LabChanges changes;
  programFiles_ = spec.programFiles;
  systemDirectory_ = spec.systemDirectory;
  hubService_ = spec.hubService;
  for (const auto& model : spec.models)
    models_.push_back(std::make_shared<const PhoneModelSpec>(model));
  pciBus_ = tree_.AddNode(tree_.Root(), kPciBusInstanceId);
  tree_.SetProperty(pciBus_, os::kCmDrpDeviceDesc, RegistryValue::Text("PCI Express Root Complex"));
  tree_.SetProperty(pciBus_, os::kCmDrpService, RegistryValue::Text("pci"));
  for (const auto& controller : spec.controllers) {
    unsigned devfn = (controller.slot << 3) | controller.function;
    std::string id = Printf("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", controller.vendorId,
                            controller.deviceId, controller.subsystem, controller.revision);
    id += "\\" + PhoneNodes::UniqueIdPart(kControllerDepth, kPciBusInstanceId, 0);
    id.resize(id.rfind('&') + 1);
    id += Printf("%02X", devfn);
    os::DevInst node = tree_.AddNode(pciBus_, id);
    if (node == 0) continue;
    controllers_.push_back(node);
    tree_.SetProperty(node, os::kCmDrpService, RegistryValue::Text(controller.service));
    tree_.SetProperty(node, os::kCmDrpDriver,
                      RegistryValue::Text(tree_.NextDriverKey(kUsbSetupClass)));
    tree_.SetProperty(
        node, os::kCmDrpLocationInformation,
        RegistryValue::Text(Printf("PCI bus %u, device %u, function %u", controller.bus,
                                   controller.slot, controller.function)));
    tree_.SetProperty(node, os::kCmDrpDeviceDesc, RegistryValue::Text("USB Host Controller"));
    int hub = AddRootHub(controller, node, changes);
    for (const auto& child : controller.hubs) AddHub(hub, child, changes);
  }
  AddNodesChanged(changes);
  for (const auto& plug : spec.plugged)
    Plug(plug.port, plug.model, plug.mode, plug.serial, &changes);
  return changes;
}

int LabMachine::NewHub(const std::string& path, bool root, uint8_t speed, int portCount) {
  HubState hub;
  hub.path = path;
  hub.root = root;
  hub.speed = speed;
  hub.ports.resize(portCount + 1);
  hub.address = nextAddress_++;
  hubs_.push_back(std::move(hub));
  int index = static_cast<int>(hubs_.size()) - 1;
  hubs_[index].driver = std::make_shared<HubDriver>(*this, index, root);
  hubs_[index].driver->SetOwner(path, -1);
  return index;
}

int LabMachine::AddRootHub(const ControllerSpec& spec, os::DevInst controller,
                           LabChanges& changes) {
  bool highSpeed = EqualsNoCase(spec.service, kHighSpeedService);
  std::string path = std::to_string(rootHubs_.size());
  int index = NewHub(path, true, highSpeed ? kHighSpeed : kFullSpeed, spec.portCount);
  const DeviceNode* parent = tree_.Find(controller);
  std::string id = std::string(highSpeed ? "USB\\ROOT_HUB20\\" : "USB\\ROOT_HUB\\") +
                   PhoneNodes::UniqueIdPart(kRootHubDepth, parent->instanceId, 0);
  id.resize(id.rfind('&'));  // root hubs end in "&0"
  HubState& hub = hubs_[index];
  hub.node = tree_.AddNode(controller, id);
  hub.driverKey = tree_.NextDriverKey(kUsbSetupClass);
  tree_.SetProperty(hub.node, os::kCmDrpService, RegistryValue::Text(hubService_));
  tree_.SetProperty(hub.node, os::kCmDrpDriver, RegistryValue::Text(hub.driverKey));
  tree_.SetProperty(hub.node, os::kCmDrpDeviceDesc, RegistryValue::Text("USB Root Hub"));
  const auto& entry = tree_.AddInterface(hub.node, os::kUsbHubInterfaceClass, hub.driver);
  changes.push_back({LabChange::Kind::kArrival, os::kUsbHubInterfaceClass, entry.broadcastPath});
  rootHubs_.push_back(index);
  return index;
}

void LabMachine::AddHub(int parentHub, const HubSpec& spec, LabChanges& changes) {
  if (spec.port < 1 || spec.port >= static_cast<int>(hubs_[parentHub].ports.size())) return;
  if (hubs_[parentHub].ports[spec.port].kind != PortState::Kind::kEmpty) return;
  std::string path = hubs_[parentHub].path + "." + std::to_string(spec.port);
  int index = NewHub(path, false, hubs_[parentHub].speed, spec.portCount);
  const DeviceNode* parent = tree_.Find(hubs_[parentHub].node);
  std::string id = Printf("USB\\VID_%04X&PID_%04X\\", spec.vendorId, spec.productId) +
                   PhoneNodes::UniqueIdPart(kExternalHubDepth, parent->instanceId, spec.port);
  HubState& hub = hubs_[index];
  hub.descriptors = DescriptorBuilder::BuildHub(spec.vendorId, spec.productId);
  hub.node = tree_.AddNode(hubs_[parentHub].node, id);
  hub.driverKey = tree_.NextDriverKey(kUsbSetupClass);
  tree_.SetProperty(hub.node, os::kCmDrpService, RegistryValue::Text(hubService_));
  tree_.SetProperty(hub.node, os::kCmDrpDriver, RegistryValue::Text(hub.driverKey));
  tree_.SetProperty(hub.node, os::kCmDrpDeviceDesc, RegistryValue::Text("Generic USB Hub"));
  tree_.SetProperty(hub.node, os::kCmDrpLocationInformation,
                    RegistryValue::Text(HubLocationText(parentHub, spec.port)));
  const auto& entry = tree_.AddInterface(hub.node, os::kUsbHubInterfaceClass, hub.driver);
  changes.push_back({LabChange::Kind::kArrival, os::kUsbHubInterfaceClass, entry.broadcastPath});
  hubs_[parentHub].ports[spec.port] = {PortState::Kind::kHub, index};
  for (const auto& child : spec.hubs) AddHub(index, child, changes);
}

std::string LabMachine::HubLocationText(int hub, int port) const {
  return Printf("Port_#%04u.Hub_#%04u", port, hub + 1);
}

void LabMachine::RemoveNode(os::DevInst node, LabChanges& changes) {
  std::vector<DeviceInterfaceEntry> removed;
  tree_.RemoveSubtree(node, &removed);
  for (auto& entry : removed) {
    if (entry.driver) entry.driver->MarkGone();
    changes.push_back({LabChange::Kind::kRemoval, entry.interfaceClass, entry.broadcastPath});
  }
  AddNodesChanged(changes);
}

LabChanges LabMachine::Clear() {
  LabChanges changes;
  for (auto& [id, phone] : phones_)
    for (auto& [number, driver] : phone.drivers) driver->MarkGone();
  if (pciBus_ != 0) RemoveNode(pciBus_, changes);
  hubs_.clear();
  rootHubs_.clear();
  controllers_.clear();
  phones_.clear();
  models_.clear();
  pciBus_ = 0;
  return changes;
}

bool LabMachine::ResolvePort(const std::string& path, int* hub, int* port) const {
  std::vector<int> parts = SplitPath(path);
  if (parts.size() < 2 || parts[0] >= static_cast<int>(rootHubs_.size())) return false;
  int current = rootHubs_[parts[0]];
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto& ports = hubs_[current].ports;
    if (parts[i] < 1 || parts[i] >= static_cast<int>(ports.size())) return false;
    if (i + 1 == parts.size()) {
      *hub = current;
      *port = parts[i];
      return true;
    }
    if (ports[parts[i]].kind != PortState::Kind::kHub) return false;
    current = ports[parts[i]].index;
  }
  return false;
}

LabError LabMachine::Plug(const std::string& port, const std::string& model, int mode,
                          const std::string& serial, LabChanges* changes) {
  int hub = 0, number = 0;
  if (!ResolvePort(port, &hub, &number)) return LabError::kNoPort;
  if (hubs_[hub].ports[number].kind != PortState::Kind::kEmpty) return LabError::kPortBusy;
  std::shared_ptr<const PhoneModelSpec> spec;
  for (const auto& m : models_)
    if (m->name == model) spec = m;
  if (!spec) return LabError::kNoModel;
  if (mode < 0 && !spec->modes.empty()) mode = spec->modes.front().mode;
  if (spec->FindMode(mode) == nullptr) return LabError::kNoMode;
  PhoneState phone;
  phone.id = nextPhoneId_++;
  phone.port = port;
  phone.model = spec;
  phone.mode = mode;
  phone.serial = serial.empty() ? spec->serial : serial;
  auto& placed = phones_[phone.id] = std::move(phone);
  hubs_[hub].ports[number] = {PortState::Kind::kPhone, placed.id};
  Enumerate(placed, *changes);
  return LabError::kOk;
}

void LabMachine::Enumerate(PhoneState& phone, LabChanges& changes) {
  int hub = 0, number = 0;
  const PhoneModeSpec* mode = phone.model->FindMode(phone.mode);
  if (!ResolvePort(phone.port, &hub, &number) || mode == nullptr) return;
  phone.descriptors = DescriptorBuilder::Build(*phone.model, *mode, phone.serial);
  phone.drivers.clear();
  phone.address = nextAddress_++;
  ++phone.generation;
  const DeviceNode* hubNode = tree_.Find(hubs_[hub].node);
  LabChanges arrivals;
  PhoneNodes nodes(tree_, arrivals, SchedulerOf(phone));
  phone.enumerated = nodes.Create(phone, *mode, hubs_[hub].node, hubNode->instanceId,
                                  HubLocationText(hub, number));
  AddNodesChanged(changes);
  changes.insert(changes.end(), arrivals.begin(), arrivals.end());
}

LabError LabMachine::Unplug(const std::string& port, LabChanges* changes) {
  int hub = 0, number = 0;
  if (!ResolvePort(port, &hub, &number)) return LabError::kNoPort;
  PortState& state = hubs_[hub].ports[number];
  if (state.kind != PortState::Kind::kPhone) return LabError::kPortEmpty;
  PhoneState& phone = phones_[state.index];
  for (auto& [n, driver] : phone.drivers) driver->MarkGone();
  if (phone.enumerated) RemoveNode(phone.node, *changes);
  phones_.erase(state.index);
  state = PortState{};
  return LabError::kOk;
}

LabChanges LabMachine::Disconnect(int phoneId, uint64_t generation) {
  LabChanges changes;
  PhoneState* phone = Phone(phoneId);
  if (phone == nullptr || phone->generation != generation || !phone->enumerated) return changes;
  for (auto& [n, driver] : phone->drivers) driver->MarkGone();
  RemoveNode(phone->node, changes);
  phone->enumerated = false;
  phone->node = 0;
  phone->driverKey.clear();
  ++phone->generation;
  return changes;
}

LabChanges LabMachine::Reconnect(int phoneId, uint64_t generation, int mode) {
  LabChanges changes;
  PhoneState* phone = Phone(phoneId);
  if (phone == nullptr || phone->generation != generation || phone->enumerated) return changes;
  if (phone->model->FindMode(mode) == nullptr) return changes;
  phone->mode = mode;
  Enumerate(*phone, changes);
  return changes;
}

std::vector<std::shared_ptr<LabDriver>> LabMachine::PresentDrivers() const {
  std::vector<std::shared_ptr<LabDriver>> drivers;
  for (const auto& [id, phone] : phones_) {
    if (!phone.enumerated) continue;
    for (const auto& [number, driver] : phone.drivers) drivers.push_back(driver);
  }
  return drivers;
}

LabMachine::SwitchScheduler LabMachine::SchedulerOf(const PhoneState& phone) const {
  return
      [starter = starter_, model = phone.model, generation = phone.generation](int id, int mode) {
        if (model->FindMode(mode) == nullptr) return false;
        if (starter) starter(id, generation, mode, model->leaveDelayMs);
        return true;
      };
}

bool LabMachine::RequestSwitch(const PhoneState& phone, int mode) const {
  return SchedulerOf(phone)(phone.id, mode);
}

PhoneState* LabMachine::Phone(int id) {
  auto it = phones_.find(id);
  return it == phones_.end() ? nullptr : &it->second;
}

PhoneState* LabMachine::PhoneAt(const std::string& port, LabError* error) {
  int hub = 0, number = 0;
  if (!ResolvePort(port, &hub, &number)) {
    *error = LabError::kNoPort;
    return nullptr;
  }
  const PortState& state = hubs_[hub].ports[number];
  if (state.kind != PortState::Kind::kPhone) {
    *error = LabError::kPortEmpty;
    return nullptr;
  }
  *error = LabError::kOk;
  return Phone(state.index);
}

std::shared_ptr<LabDriver> LabMachine::FunctionAt(const std::string& port, int usbInterface,
                                                  LabError* error) {
  PhoneState* phone = PhoneAt(port, error);
  if (phone == nullptr) return nullptr;
  auto it = phone->drivers.find(usbInterface);
  if (it == phone->drivers.end() || it->second->Gone()) {
    *error = LabError::kNoInterface;
    return nullptr;
  }
  return it->second;
}

int LabMachine::PortCount(int hub) const {
  return static_cast<int>(hubs_.at(hub).ports.size()) - 1;
}

HubPortView LabMachine::Port(int hub, int port) const {
  HubPortView view;
  const PortState& state = hubs_.at(hub).ports.at(port);
  view.speed = hubs_[hub].speed;
  if (state.kind == PortState::Kind::kHub) {
    const HubState& child = hubs_[state.index];
    view.status = PortStatus::kConnected;
    view.isHub = true;
    view.address = child.address;
    view.descriptors = &child.descriptors;
    view.driverKey = child.driverKey;
  } else if (state.kind == PortState::Kind::kPhone) {
    const PhoneState& phone = phones_.at(state.index);
    if (!phone.enumerated) return view;
    view.status = PortStatus::kConnected;
    view.address = phone.address;
    view.descriptors = &phone.descriptors;
    view.driverKey = phone.driverKey;
  }
  return view;
}

uint32_t LabMachine::HubFault(int hub, int port, uint32_t code) const {
  return faults_.HubRequestError(hubs_.at(hub).path, port, code);
}

uint32_t LabMachine::HubDelayMs(int hub) const { return faults_.HubDelayMs(hubs_.at(hub).path); }

bool LabMachine::StringMissing(int hub, int port, uint8_t index) const {
  return faults_.StringMissing(hubs_.at(hub).path + "." + std::to_string(port), index);
}

}  // namespace plx::lab
