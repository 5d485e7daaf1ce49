#include "lab/stack/device_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace plx::lab {
namespace {

constexpr const char* kRootInstanceId = "HTREE\\ROOT\\0";

void AppendText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

RegistryValue RegistryValue::Text(const std::string& text) {
  RegistryValue value;
  value.type = os::kRegSz;
  AppendText(value.data, text);
  return value;
}

RegistryValue RegistryValue::MultiText(const std::vector<std::string>& texts) {
  RegistryValue value;
  value.type = os::kRegMultiSz;
  for (const auto& text : texts) AppendText(value.data, text);
  value.data.push_back(0);
  return value;
}

DeviceTree::DeviceTree() {
  root_ = nextHandle_++;
  nodes_[root_] = DeviceNode{root_, kRootInstanceId, 0, {}, {}};
  nodesById_[ToLower(kRootInstanceId)] = root_;
}

os::DevInst DeviceTree::AddNode(os::DevInst parent, const std::string& instanceId) {
  auto it = nodes_.find(parent);
  if (it == nodes_.end() || FindByInstanceId(instanceId) != nullptr) return 0;
  os::DevInst handle = nextHandle_++;
  nodes_[handle] = DeviceNode{handle, instanceId, parent, {}, {}};
  nodesById_[ToLower(instanceId)] = handle;
  it->second.children.push_back(handle);
  return handle;
}

void DeviceTree::SetProperty(os::DevInst node, uint32_t property, RegistryValue value) {
  auto it = nodes_.find(node);
  if (it != nodes_.end()) it->second.properties[property] = std::move(value);
}

const DeviceNode* DeviceTree::Find(os::DevInst node) const {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : &it->second;
}

const DeviceNode* DeviceTree::FindByInstanceId(std::string_view instanceId) const {
  auto found = nodesById_.find(ToLower(std::string(instanceId)));
  return found == nodesById_.end() ? nullptr : Find(found->second);
}

std::string DeviceTree::BroadcastPath(std::string_view instanceId, const os::Guid& interfaceClass) {
  std::string path = "\\\\?\\" + std::string(instanceId);
  std::replace(path.begin() + 4, path.end(), '\\', '#');
  return path + "#" + FormatGuid(interfaceClass);
}

std::string DeviceTree::InterfacePath(std::string_view instanceId, const os::Guid& interfaceClass) {
  return ToLower(BroadcastPath(instanceId, interfaceClass));
}

bool DeviceTree::GuidOrder::operator()(const os::Guid& a, const os::Guid& b) const {
  return std::memcmp(&a, &b, sizeof(os::Guid)) < 0;
}

const DeviceInterfaceEntry& DeviceTree::AddInterface(os::DevInst node,
                                                     const os::Guid& interfaceClass,
                                                     std::shared_ptr<LabDriver> driver) {
  const DeviceNode* owner = Find(node);
  std::string id = owner ? owner->instanceId : "";
  // A reference string follows the class, as "\{adapter GUID}" does for a
  // network adapter's interface.
  const std::string reference = driver ? driver->ReferenceString() : std::string();
  const std::string tail = reference.empty() ? std::string() : "\\" + reference;
  interfaces_.push_back(DeviceInterfaceEntry{
      InterfacePath(id, interfaceClass) + ToLower(tail), BroadcastPath(id, interfaceClass) + tail,
      interfaceClass, node, std::move(driver), nextArrival_++});
  const EntryPlace place = std::prev(interfaces_.end());
  interfacesByPath_[place->path] = &*place;
  byClass_[interfaceClass][place->arrival] = &*place;
  byNode_[node].push_back(place);
  return *place;
}

void DeviceTree::RemoveInterfacesOf(os::DevInst node, std::vector<DeviceInterfaceEntry>* removed) {
  auto found = byNode_.find(node);
  if (found == byNode_.end()) return;
  for (const EntryPlace place : found->second) {
    if (removed) removed->push_back(*place);
    interfacesByPath_.erase(place->path);
    auto members = byClass_.find(place->interfaceClass);
    members->second.erase(place->arrival);
    if (members->second.empty()) byClass_.erase(members);
    interfaces_.erase(place);
  }
  byNode_.erase(found);
}

void DeviceTree::RemoveSubtree(os::DevInst node, std::vector<DeviceInterfaceEntry>* removed) {
  auto it = nodes_.find(node);
  if (it == nodes_.end() || node == root_) return;
  std::vector<os::DevInst> children = it->second.children;
  for (auto child : children) RemoveSubtree(child, removed);
  RemoveInterfacesOf(node, removed);
  auto parent = nodes_.find(it->second.parent);
  if (parent != nodes_.end()) std::erase(parent->second.children, node);
  nodesById_.erase(ToLower(it->second.instanceId));
  nodes_.erase(node);
}

std::vector<const DeviceInterfaceEntry*> DeviceTree::InterfacesOf(const os::Guid& interfaceClass,
                                                                  os::DevInst onlyNode) const {
  std::vector<const DeviceInterfaceEntry*> out;
  if (onlyNode != 0) {
    auto found = byNode_.find(onlyNode);
    if (found == byNode_.end()) return out;
    for (const EntryPlace place : found->second)
      if (place->interfaceClass == interfaceClass) out.push_back(&*place);
    return out;
  }
  auto members = byClass_.find(interfaceClass);
  if (members == byClass_.end()) return out;
  out.reserve(members->second.size());
  for (const auto& [arrival, entry] : members->second) out.push_back(entry);
  return out;
}

const DeviceInterfaceEntry* DeviceTree::FindInterface(std::string_view path) const {
  auto found = interfacesByPath_.find(ToLower(std::string(path)));
  return found == interfacesByPath_.end() ? nullptr : found->second;
}

std::string DeviceTree::NextDriverKey(const os::Guid& setupClass) {
  std::string prefix = FormatGuid(setupClass);
  int index = driverCounters_[prefix]++;
  char suffix[8];
  std::snprintf(suffix, sizeof(suffix), "\\%04d", index % 10000);
  return prefix + suffix;
}

}  // namespace plx::lab
