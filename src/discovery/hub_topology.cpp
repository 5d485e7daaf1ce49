/*
 * Turns a flat list of hub paths and TIDs into tree nodes in TID order. Build indexes the list by
 * path, then describes each hub on its own: the device tree names the parent node, and that node's
 * hub path is looked up in the same list. A hub directly below a PCI node takes that node as its
 * controller. The others get theirs in a last pass that climbs the parentTid links, so it has to
 * run after every hub has been described.
 */
#include "discovery/hub_topology.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "discovery/usb_utility.h"
#include "os/device_stack.h"

namespace plx {
namespace {

constexpr uint32_t kMaxInstanceIdLength = 512;

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The parent node's instance ID (lower case) of the hub's node; empty when
// the tree does not answer.
std::string ParentInstanceId(const std::string& hubPath) {
  std::string instanceId;
  if (UsbUtility::GetInstanceId(hubPath, instanceId) != kUsbOk) return {};
  os::DeviceStack& devices = os::Devices();
  os::DevInst node = 0;
  os::DevInst parent = 0;
  if (devices.LocateDevNode(&node, instanceId.c_str(), os::kCmLocateDevnodeNormal) !=
          os::kCrSuccess ||
      devices.GetParentNode(&parent, node, 0) != os::kCrSuccess) {
    return {};
  }
  // The zeroed extra byte keeps the text terminated even when an ID fills all 512 characters.
  char buffer[kMaxInstanceIdLength + 1] = {};
  if (devices.GetDeviceId(parent, buffer, kMaxInstanceIdLength, 0) != os::kCrSuccess) return {};
  return ToLower(buffer);
}

// The port is the TID's last part: a hub's TID is its parent's and the port.
uint32_t LastPart(const std::string& tid) {
  // For example, "0.2.10" gives 10, and a TID without a dot gives 0.
  const size_t dot = tid.rfind('.');
  if (dot == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(tid.c_str() + dot + 1, nullptr, 10));
}

bool IsNumber(const std::string& part) {
  return !part.empty() && std::all_of(part.begin(), part.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::vector<std::string> Parts(const std::string& tid) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = tid.find('.'); dot != std::string::npos; dot = tid.find('.', start)) {
    parts.push_back(tid.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(tid.substr(start));
  return parts;
}

bool PartBefore(const std::string& a, const std::string& b) {
  // Numbers of different length compare by length, so "2" comes before "10"; at equal length the
  // text order is already the order by value.
  if (IsNumber(a) && IsNumber(b) && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

HubNode Describe(const std::string& path, const std::string& tid,
                 const std::unordered_map<std::string, std::string>& tids) {
  HubNode node;
  node.tid = tid;
  node.path = path;
  const int32_t ports = UsbUtility::GetHubPortCount(path);
  // A hub that cannot be asked still gets a node, with a port count of 0.
  node.portCount = ports < 0 ? 0 : static_cast<uint32_t>(ports);
  const std::string parentId = ParentInstanceId(path);
  // The ID is already lower case here, which this case-sensitive search relies on.
  if (parentId.find("pci") != std::string::npos) {
    node.controller = parentId;
    return node;
  }
  if (parentId.empty()) return node;
  // The keys must be lower-case paths, because HubPathOf rebuilds the parent's path from a
  // lower-case ID. A parent missing from the list leaves parentTid empty and parentPort 0.
  const auto parent = tids.find(UsbUtility::HubPathOf(parentId));
  if (parent == tids.end()) return node;
  node.parentTid = parent->second;
  node.parentPort = LastPart(tid);
  return node;
}

// An external hub's controller is its root hub's.
void InheritControllers(std::vector<HubNode>& hubs) {
  // These pointers lead into `hubs`, so the vector must not grow or be reordered while they are in
  // use.
  std::unordered_map<std::string, const HubNode*> byTid;
  for (const HubNode& hub : hubs) byTid.emplace(hub.tid, &hub);
  for (HubNode& hub : hubs) {
    const HubNode* top = &hub;
    // The depth limit ends the climb even if the parent links should form a ring.
    for (size_t depth = 0; !top->parentTid.empty() && depth < hubs.size(); ++depth) {
      const auto parent = byTid.find(top->parentTid);
      if (parent == byTid.end()) break;
      top = parent->second;
    }
    if (hub.controller.empty()) hub.controller = top->controller;
  }
}

}  // namespace

// A TID that is the beginning of another comes first, so "0.2" precedes "0.2.1" and a parent
// precedes its children.
bool HubTopology::TidBefore(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = Parts(a);
  const std::vector<std::string> right = Parts(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                      PartBefore);
}

std::vector<HubNode> HubTopology::Build(
    const std::vector<std::pair<std::string, std::string>>& hubTids) {
  const std::unordered_map<std::string, std::string> tids(hubTids.begin(), hubTids.end());
  std::vector<HubNode> hubs;
  hubs.reserve(hubTids.size());
  for (const auto& [path, tid] : hubTids) hubs.push_back(Describe(path, tid, tids));
  std::sort(hubs.begin(), hubs.end(),
            [](const HubNode& a, const HubNode& b) { return TidBefore(a.tid, b.tid); });
  InheritControllers(hubs);
  return hubs;
}

}  // namespace plx
