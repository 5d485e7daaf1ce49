#include "interface_classes.h"

#include <string>

#include "text_util.h"

namespace plx::lab {
namespace {

struct NamedClass {
  const char* name;
  os::Guid guid{};
};

constexpr NamedClass kNamedClasses[] = {
    {"modem", kModemInterfaceClass},
    {"comport", kComPortInterfaceClass},
    {"hub", os::kUsbHubInterfaceClass},
    {"disk", kDiskInterfaceClass},
    {"switch", kSwitchInterfaceClass},
    {"adb", {0xF72FE0D4, 0xCBCB, 0x407D, {0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0, 0xDD, 0x6B}}},
    {"ndis", {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}}},
    {"wpd", {0x6AC27878, 0xA6FA, 0x4155, {0xBA, 0x85, 0xF9, 0x8F, 0x49, 0x1D, 0x4F, 0x33}}},
    {"image", {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}}},
    {"r3x", {0x4E1E1E15, 0x52D7, 0x11D4, {0x85, 0x2D, 0x00, 0x10, 0x5A, 0xA6, 0xF8, 0x0B}}},
};

struct SetupClassOf {
  os::Guid interfaceClass{};
  os::Guid setupClass{};
};

const SetupClassOf kSetupClasses[] = {
    {kModemInterfaceClass,
     {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}}},
    {kComPortInterfaceClass,
     {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}}},
    {kDiskInterfaceClass,
     {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}}},
};

}  // namespace

std::optional<os::Guid> InterfaceClassByName(std::string_view name) {
  std::string lower = ToLower(name);
  for (const auto& named : kNamedClasses)
    if (lower == named.name) return named.guid;
  return ParseGuid(name);
}

os::Guid SetupClassFor(const os::Guid& interfaceClass) {
  for (const auto& entry : kSetupClasses)
    if (entry.interfaceClass == interfaceClass) return entry.setupClass;
  return kUsbSetupClass;
}

}  // namespace plx::lab
