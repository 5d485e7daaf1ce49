// The lab machine of the lab tests and the Windows host test: one
// controller with a 4-port root hub and an external 4-port hub on port 2,
// and a phone model "P1" of vendor f1a0. Mode 2 has a diagnostic port on
// interface 0 ("Diag") and an AT modem on interface 1 ("Modem"); mode 5 has
// only the modem, as interface 0.
#pragma once

#include <string>

namespace plx::test {

inline constexpr char kTwoModeMachine[] =
    R"("controllers": [ { "vendorId": "f1c0", "deviceId": "293c", "subsystem": "20f017aa",
                     "revision": "02", "bus": 0, "slot": 29, "function": 7,
                     "service": "usbehci", "ports": 4,
                     "hubs": [ { "port": 2, "ports": 4 } ] } ])";

inline constexpr char kP1Model[] = R"({ "name": "P1", "vendorId": "f1a0", "manufacturer": "Halvex",
                "product": "P1 Phone", "serial": "P1SERIAL", "switchDelayMs": 100,
                "modes": [
                  { "mode": 2, "productId": "61fe",
                    "interfaces": [
                      { "number": 0, "class": "ff", "text": "Diag", "driver": "diag",
                        "service": "hvxser", "classes": ["comport"],
                        "endpoints": [ { "address": "81" }, { "address": "01" } ] },
                      { "number": 1, "class": "02", "text": "Modem", "driver": "serial",
                        "service": "usbser", "classes": ["modem"],
                        "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] },
                  { "mode": 5, "productId": "6205",
                    "interfaces": [
                      { "number": 0, "class": "02", "text": "Modem", "driver": "serial",
                        "service": "usbser", "classes": ["modem"],
                        "endpoints": [ { "address": "82" }, { "address": "02" } ] } ] } ] })";

// A lab file of that machine with the P1 model, and further models and
// plugged phones given as JSON text (without their brackets).
inline std::string TwoModeLab(const std::string& moreModels = "", const std::string& plugged = "") {
  std::string lab = std::string("{ ") + kTwoModeMachine + ",\n  \"models\": [ " + kP1Model;
  if (!moreModels.empty()) lab += ",\n" + moreModels;
  lab += " ]";
  if (!plugged.empty()) lab += ",\n  \"plugged\": [ " + plugged + " ]";
  return lab + " }";
}

}  // namespace plx::test
