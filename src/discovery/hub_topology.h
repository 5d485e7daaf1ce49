// The hubs that have TIDs, as a tree a host can draw: each hub with its
// parent, its port on the parent, its port count and its host controller.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plx {

struct HubNode {
  std::string tid;
  std::string parentTid;   // empty for a root hub
  std::string path;        // lower case
  std::string controller;  // instance ID of the host controller at the top
  uint32_t portCount = 0;
  uint32_t parentPort = 0;  // 0 for a root hub
};

class HubTopology {
 public:
  // `hubTids`: hub path -> TID, as the device-ID manager knows them. Asks
  // the device tree for each hub's parent and the hub for its port count.
  static std::vector<HubNode> Build(
      const std::vector<std::pair<std::string, std::string>>& hubTids);
  // TIDs in tree order: part by part, numbers by value ("0.2" < "0.10").
  static bool TidBefore(const std::string& a, const std::string& b);
};

}  // namespace plx
