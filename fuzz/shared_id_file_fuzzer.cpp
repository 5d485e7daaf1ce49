// In device-ID mode 2 the IDs of the ports come from the shared
// configuration file, which other programs write: whatever it holds, the
// device-ID manager starts or refuses to, and every port it is asked about
// gets an ID or none, on a lab machine whose hubs the library walks as it
// walks real ones. "$HC" in the input stands for the lab controller's
// instance ID, so that the file's root-hub entry can name it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/device_id_mgr.h"
#include "discovery/usb_utility.h"
#include "fuzz_lab.h"
#include "library_directory.h"
#include "session/device_event.h"

namespace {

namespace fs = std::filesystem;

const fs::path& ProgramFiles() {
  static const fs::path folder = fs::path(plx::fuzz::LibraryDirectory::Path()) / "ProgramFiles";
  return folder;
}

// The machine: a root hub with a hub on its port 3, loaded once.
void LoadMachine() {
  static const bool loaded = [] {
    static const char kSettings[] = "[DEVICEID]\r\nMode=2\r\n";
    plx::fuzz::LibraryDirectory::WriteFile("plx_core.ini", kSettings, sizeof kSettings - 1);
    plx::lab::LabSpec spec;
    spec.programFiles = ProgramFiles().string();
    spec.controllers = {plx::fuzz::Controller(4)};
    plx::lab::HubSpec hub;
    hub.port = 3;
    spec.controllers[0].hubs = {hub};
    plx::fuzz::Load(spec);
    fs::create_directories(ProgramFiles() / "Common Files" / "Halvex Shared" / "QTRSDK");
    return true;
  }();
  (void)loaded;
}

// The root hub's host controller, as the file's ROOT_TID section names it.
const std::string& ControllerId() {
  static const std::string id = [] {
    std::string hubId;
    plx::UsbUtility::GetInstanceId(plx::fuzz::HubPaths().at(0), hubId);
    plx::os::DevInst hub = 0, controller = 0;
    plx::os::Devices().LocateDevNode(&hub, hubId.c_str(), 0);
    plx::os::Devices().GetParentNode(&controller, hub, 0);
    char text[513] = {};
    plx::os::Devices().GetDeviceId(controller, text, 512, 0);
    return std::string(text);
  }();
  return id;
}

void WriteSharedFile(std::string text) {
  for (size_t at = text.find("$HC"); at != std::string::npos; at = text.find("$HC", at))
    text.replace(at, 3, ControllerId());
  std::ofstream(
      ProgramFiles() / "Common Files" / "Halvex Shared" / "QTRSDK" / "USBConnectivityConfig.ini",
      std::ios::binary | std::ios::trunc)
      << text;
}

// The TIDs the file's lines name ("tid=" at a line's start), a few at most.
std::vector<std::string> NamedTids(const std::string& text) {
  std::vector<std::string> tids;
  size_t start = 0;
  while (start < text.size() && tids.size() < 16) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const size_t equals = text.find('=', start);
    if (equals < end && text[start] != '[') tids.push_back(text.substr(start, equals - start));
    start = end + 1;
  }
  return tids;
}

void Allocate(plx::DeviceIDMgr& ids, const std::string& tid) {
  plx::DeviceEvent event;
  event.deviceKey = tid;
  const uint16_t id = ids.Allocate(event, plx::DeviceBlock{});
  if (event.deviceId != id) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadMachine();
  const std::string text(reinterpret_cast<const char*>(data), size);
  WriteSharedFile(text);
  plx::DeviceIDMgr ids;
  if (ids.Init(plx::kIdModeFirstFree) != plx::kOk) return 0;
  if (ids.GetMode() != plx::kIdModeConfigured) __builtin_trap();
  // Every port of both hubs, as the monitor asks for a phone there.
  for (const std::string& hub : plx::fuzz::HubPaths()) {
    for (int32_t port = 1; port <= 4; ++port) {
      std::string tid;
      if (ids.MakeDeviceTid({hub, port}, tid)) Allocate(ids, tid);
    }
  }
  for (const std::string& tid : NamedTids(text)) Allocate(ids, tid);
  // The hub's removal forgets what was learned below it.
  if (plx::fuzz::HubPaths().size() > 1) ids.OnHubEvent(plx::fuzz::HubPaths()[1], true);
  ids.Uninit();
  return 0;
}
