// Interface classes and setup classes the lab knows by name.
#pragma once

#include <optional>
#include <string_view>

#include "os/device_stack.h"

namespace plx::lab {

// "modem", "comport", "hub", "disk", "switch", "adb", "ndis", "wpd", "image",
// "r3x", or a GUID in text form.
std::optional<os::Guid> InterfaceClassByName(std::string_view name);

// The setup class whose GUID prefixes the driver key of a node that exposes
// an interface of `interfaceClass` (USB for anything not listed).
os::Guid SetupClassFor(const os::Guid& interfaceClass);

inline constexpr os::Guid kModemInterfaceClass = {
    0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};
inline constexpr os::Guid kComPortInterfaceClass = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
inline constexpr os::Guid kDiskInterfaceClass = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr os::Guid kSwitchInterfaceClass = {
    0x8DA8AE77, 0xD0ED, 0x4673, {0x87, 0x78, 0x0C, 0x9D, 0xA9, 0xF9, 0x67, 0xED}};
inline constexpr os::Guid kUsbSetupClass = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

}  // namespace plx::lab
