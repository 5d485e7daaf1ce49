// Phones of the ADB interface class on one root hub:
//   port 0.1, "A1": the ADB daemon behind the ADB driver (type 23);
//   port 0.2, "F1": a boot loader behind the ADB driver ("Halvex Boot", type 28);
//   port 0.3, "W1": a boot loader behind WinUSB ("Fastboot Mode" of the
//     family's vendor, type 28), whose interface also has an interrupt pipe;
//   port 0.4, "W2": a second WinUSB boot loader, plugged by the tests that
//     want one, whose pipes have other endpoint addresses.
#pragma once

#include <string>

namespace plx::test {

inline constexpr char kAdbPort[] = "0.1";
inline constexpr char kAdbFastbootPort[] = "0.2";
inline constexpr char kWinUsbPort[] = "0.3";
inline constexpr char kSecondWinUsbPort[] = "0.4";

inline constexpr char kAdbModels[] = R"(
  { "name": "A1", "vendorId": "f1a0", "product": "Halvex A1", "serial": "A1SERIAL",
    "modes": [ { "mode": 1, "productId": "6a01", "interfaces": [
      { "number": 0, "class": "ff", "subclass": "42", "protocol": "01", "text": "ADB Interface",
        "driver": "adb", "firmware": "adb", "classes": ["adb"],
        "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] },
  { "name": "F1", "vendorId": "f1a0", "product": "Halvex Boot", "serial": "F1SERIAL",
    "modes": [ { "mode": 1, "productId": "6a02", "interfaces": [
      { "number": 0, "class": "ff", "subclass": "42", "protocol": "03",
        "driver": "adb", "firmware": "fastboot", "classes": ["adb"],
        "endpoints": [ { "address": "81" }, { "address": "01" } ] } ] } ] },
  { "name": "W1", "vendorId": "f1a0", "product": "Fastboot Mode", "serial": "W1SERIAL",
    "modes": [ { "mode": 1, "productId": "6a03", "interfaces": [
      { "number": 0, "class": "ff", "subclass": "42", "protocol": "03",
        "driver": "winusb", "firmware": "fastboot", "classes": ["adb"],
        "endpoints": [ { "address": "83", "type": "interrupt", "maxPacket": 64, "interval": 8 },
                       { "address": "81" }, { "address": "02" } ] } ] } ] },
  { "name": "W2", "vendorId": "f1a0", "product": "Fastboot Mode", "serial": "W2SERIAL",
    "modes": [ { "mode": 1, "productId": "6a04", "interfaces": [
      { "number": 0, "class": "ff", "subclass": "42", "protocol": "03",
        "driver": "winusb", "firmware": "fastboot", "classes": ["adb"],
        "endpoints": [ { "address": "04" }, { "address": "85" } ] } ] } ] })";

// The machine with A1, F1 and W1 plugged; W2 is a model only.
inline std::string AdbLab() {
  return std::string(R"({ "models": [ )") + kAdbModels +
         R"( ], "plugged": [ { "port": "0.1", "model": "A1" }, { "port": "0.2", "model": "F1" },
                            { "port": "0.3", "model": "W1" } ] })";
}

}  // namespace plx::test
