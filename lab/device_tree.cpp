#include "device_tree.h"

#include <algorithm>
#include <cstdio>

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

const DeviceInterfaceEntry& DeviceTree::AddInterface(os::DevInst node,
                                                     const os::Guid& interfaceClass,
                                                     std::shared_ptr<LabDriver> driver) {
  const DeviceNode* owner = Find(node);
  std::string id = owner ? owner->instanceId : "";
  interfaces_.push_back(DeviceInterfaceEntry{InterfacePath(id, interfaceClass),
                                             BroadcastPath(id, interfaceClass), interfaceClass,
                                             node, std::move(driver)});
  interfacesByPath_[interfaces_.back().path] = &interfaces_.back();
  return interfaces_.back();
}

void DeviceTree::RemoveSubtree(os::DevInst node, std::vector<DeviceInterfaceEntry>* removed) {
  auto it = nodes_.find(node);
  if (it == nodes_.end() || node == root_) return;
  std::vector<os::DevInst> children = it->second.children;
  for (auto child : children) RemoveSubtree(child, removed);
  for (auto i = interfaces_.begin(); i != interfaces_.end();) {
    if (i->node == node) {
      if (removed) removed->push_back(*i);
      interfacesByPath_.erase(i->path);
      i = interfaces_.erase(i);
    } else {
      ++i;
    }
  }
  auto parent = nodes_.find(it->second.parent);
  if (parent != nodes_.end()) std::erase(parent->second.children, node);
  nodesById_.erase(ToLower(it->second.instanceId));
  nodes_.erase(node);
}

std::vector<const DeviceInterfaceEntry*> DeviceTree::InterfacesOf(const os::Guid& interfaceClass,
                                                                  os::DevInst onlyNode) const {
  std::vector<const DeviceInterfaceEntry*> out;
  for (const auto& entry : interfaces_) {
    if (entry.interfaceClass == interfaceClass && (onlyNode == 0 || entry.node == onlyNode))
      out.push_back(&entry);
  }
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
