// What a lab file describes: the machine, the phone models and what is
// plugged where at start. Plain data; LabFileParser fills it, LabMachine
// builds the device tree from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lab/firmware/test_command_table.h"
#include "os/device_stack.h"
#include "text_util.h"

namespace plx::lab {

// What answers the device files of a phone's function.
enum class DriverKind {
  kGeneric,  // opens; reads, writes and I/O controls are refused
  kSerial,   // a serial port whose far end is the phone's AT modem
  kDiag,     // a serial port whose far end records and answers a script
  kQcDiag,   // a serial port whose far end is the phone's QC diagnostic firmware
  kSwitch,   // the maker's switch driver (one-byte mode request)
  kDisk,     // mass storage: a disk node below the USB interface, SCSI pass-through to the phone
  kImage,    // a still-image function under the imaging driver (its switch control)
  kBoot,     // a serial port whose far end is the phone's boot loader
  kR3x,      // the maker's R3X driver, with the test-command firmware behind it
  kAdb,      // the ADB driver: the device path and its BulkRead and BulkWrite pipes
  kWinUsb,   // WinUSB: pipes reached through the lab's winusb.dll
  kNetwork,  // a network adapter, with the phone's TCP services behind it
};

// What answers on a function's bulk pipes (the ADB driver's or WinUSB's),
// or behind the R3X driver.
enum class FirmwareKind {
  kNone,      // nothing: the phone never answers (R3X: its test-command firmware)
  kAdb,       // the ADB daemon: answers a connection request
  kFastboot,  // the boot loader: answers "getvar:" with "OKAY" or "FAIL"
  kEcho,      // sends back each OUT transfer as one IN transfer of the same bytes
  kHost,      // only its player answers (see PhoneSide): a test or a host, through the lab's API
};

// What answers on one of the phone's TCP services.
enum class ServiceKind {
  kTest,    // the test-command firmware, in the DADU framing unless the function names another
  kBoot,    // the boot loader
  kQc,      // the QC diagnostic firmware
  kEcho,    // sends back what it gets
  kSilent,  // takes what it gets and never answers
  kRefuse,  // named in the service table, but nothing listens: connections are refused
  kHost,    // only its player answers (see PhoneSide): a test or a host, through the lab's API
  // A hung service: it listens and never accepts, its queue is full, and the
  // system leaves every connection request unanswered.
  kUnaccepted,
  kEchoOnce,  // sends back what it first gets, then closes the connection
};

struct NetworkServiceSpec {
  uint16_t port = 0;
  ServiceKind kind = ServiceKind::kEcho;
};

// How the phone answers on its service-table port 8000.
enum class TableAnswer {
  kWhole,   // the length word and the text, then it waits for the host to close
  kSplit,   // the same, the length word in two pieces a moment apart
  kShort,   // two bytes of the length word, then it closes
  kClose,   // closes at once
  kSilent,  // never sends
  kNone,    // nothing listens on port 8000
};

// The Windows network adapter of a phone's network function, and the phone
// behind it. The lab gives the adapter a host address and the phone a
// device address, both on loopback (127.0.0.0/8), and listens there.
struct NetworkSpec {
  bool dhcp = true;       // DHCP enabled on the adapter; an RNDIS phone is its DHCP server
  uint8_t hostOctet = 1;  // last octet of the adapter's address
  // The adapter is listed this long after its device interface arrives.
  uint32_t adapterDelayMs = 0;
  // Its address comes this long after the interface arrived: until then it
  // is listed with 0.0.0.0 and, with DHCP, the server 255.255.255.255, as
  // an adapter still waiting for its lease.
  uint32_t leaseDelayMs = 0;
  std::vector<NetworkServiceSpec> services;
  TableAnswer table = TableAnswer::kWhole;
  // The table service starts this long after the phone is plugged: until
  // then nothing listens on port 8000 and connections are refused.
  uint32_t tableDelayMs = 0;
  std::optional<std::string> tableText;     // default: "#port" for each service, in order
  std::optional<uint32_t> announcedLength;  // default: the text's length
};

// One command the boot loader knows and what it answers.
struct BootCommandSpec {
  static constexpr int kAnyLength = -1;

  std::string name;
  std::string reply;     // the name of the answer frame
  Bytes data;            // the answer's data, after a record separator
  bool hasData = false;  // the answer carries a record separator and `data`
  bool echo = false;     // the answer's data is the request's data
  int takes = 0;         // data bytes the command takes: 0 none, kAnyLength up to ETX
};

struct EndpointSpec {
  uint8_t address = 0;     // bEndpointAddress, 0x80 set for IN
  uint8_t attributes = 2;  // bmAttributes: 2 bulk, 3 interrupt
  uint16_t maxPacket = 512;
  uint8_t interval = 0;
};

// The Windows function bound to one USB interface (or to a one-interface
// device): its node's driver and the device interfaces it exposes.
struct FunctionSpec {
  DriverKind driver = DriverKind::kGeneric;
  std::string service;                    // CM_DRP_SERVICE
  std::vector<std::string> lowerFilters;  // CM_DRP_LOWERFILTERS
  std::string friendlyName;               // CM_DRP_FRIENDLYNAME; empty for none
  std::vector<os::Guid> interfaceClasses;
  TestFirmwareSpec testFirmware;  // what the phone answers behind an R3X driver
  FirmwareKind firmware = FirmwareKind::kNone;
  // The pipe files the ADB driver has below the device's path; empty for
  // both, "BulkRead" and "BulkWrite".
  std::vector<std::string> pipes;
  std::vector<BootCommandSpec> bootCommands;  // kBoot: the loader's commands; empty: its own
  NetworkSpec network;                        // kNetwork: the adapter and the phone's services
};

struct UsbInterfaceSpec {
  uint8_t number = 0;
  uint8_t interfaceClass = 0xFF;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::string text;  // iInterface string; empty for none
  std::vector<EndpointSpec> endpoints;
  FunctionSpec function;
};

// Names the function bound to the whole USB device rather than to one of its
// interfaces (USB interface numbers stop at 255).
inline constexpr int kDeviceFunction = 256;

struct PhoneModeSpec {
  int mode = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0x0100;
  std::vector<UsbInterfaceSpec> interfaces;
  // A driver on the device node itself, such as the switch driver, whose
  // interfaces carry the device's own instance ID.
  std::optional<FunctionSpec> deviceFunction;
  // Raw descriptors replace the built ones (for malformed devices).
  std::optional<Bytes> rawDeviceDescriptor;
  std::optional<Bytes> rawConfigDescriptor;
  std::map<uint8_t, Bytes> rawStrings;  // whole string descriptors by index
};

struct PhoneModelSpec {
  std::string name;
  uint16_t vendorId = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;  // default serial number; empty for none
  // After answering a switch request the phone stays on the bus for
  // leaveDelayMs (so that the host can read its answer), then is off it for
  // switchDelayMs before it arrives in the new mode.
  uint32_t leaveDelayMs = 250;
  uint32_t switchDelayMs = 500;
  // Whether the phone leaves the bus before the status phase of the switch
  // request it obeys (the switch driver's, the imaging control, the SCSI
  // command), as many do: the request then ends with the device's removal
  // (ERROR_DEVICE_NOT_CONNECTED) instead of completing.
  bool leavesBeforeStatus = false;
  std::vector<PhoneModeSpec> modes;

  const PhoneModeSpec* FindMode(int mode) const {
    for (const auto& m : modes)
      if (m.mode == mode) return &m;
    return nullptr;
  }
};

struct HubSpec {
  int port = 0;  // port of the parent hub
  int portCount = 4;
  uint16_t vendorId = 0xF1D0;
  uint16_t productId = 0x0608;
  std::vector<HubSpec> hubs;
};

struct ControllerSpec {
  uint16_t vendorId = 0xF1C0;
  uint16_t deviceId = 0x293C;
  uint32_t subsystem = 0x20F017AA;
  uint8_t revision = 0x02;
  int bus = 0;
  int slot = 29;
  int function = 7;
  std::string service = "usbehci";
  int portCount = 4;
  std::vector<HubSpec> hubs;
};

struct PlugSpec {
  std::string port;  // "0.3"
  std::string model;
  int mode = -1;       // -1: the model's first mode
  std::string serial;  // empty: the model's
};

struct LabSpec {
  std::string programFiles = "C:\\Program Files";
  std::string systemDirectory = "C:\\Windows\\system32";
  // Whether winusb.dll is installed in the system directory.
  bool winUsb = true;
  // CM_DRP_SERVICE of every hub, root hubs included; current Windows names
  // its hub driver "USBHUB3", in upper case.
  std::string hubService = "usbhub";
  // The millisecond tick moves in steps of this many milliseconds (16 as on a
  // default Windows timer); 0 or 1 is a fine tick.
  uint32_t tickStepMs = 0;
  std::vector<ControllerSpec> controllers;
  std::vector<PhoneModelSpec> models;
  std::vector<PlugSpec> plugged;

  const PhoneModelSpec* FindModel(const std::string& name) const {
    for (const auto& m : models)
      if (m.name == name) return &m;
    return nullptr;
  }
};

// The machine used when no lab is named: one high-speed controller with a
// four-port root hub, no phones.
inline LabSpec DefaultLabSpec() {
  LabSpec spec;
  spec.controllers.push_back(ControllerSpec{});
  return spec;
}

}  // namespace plx::lab
