// Which phones a command works on. Device IDs follow the order in which
// each start of the library found the phones, so a phone is also named by
// what stays between starts: its port (its topology ID) or its serial
// number. A selection names one phone or many; it is resolved inside the
// command's own session of the library.
//   7                 device ID 7
//   @0.1.5            the phone on port 0.1.5
//   serial:T5-S0005   the phone with that serial number
//   --all, --type N, --pid pid_6210   every phone, those with an interface
//                     of type N, those of a product ID
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station.h"

namespace plxctl {

class Selection {
 public:
  enum class Kind { kId, kPort, kSerial, kAll, kType, kPid };

  // A phone as the command line names it; none, with `error` set, for a
  // text that names none.
  static std::optional<Selection> Parse(const std::string& text, std::string& error);
  static Selection All();
  static Selection OfType(uint32_t type);
  // `pid` as "pid_6210" (any case) or "6210"; none when it is not 4 hex digits.
  static std::optional<Selection> OfPid(const std::string& pid, std::string& error);

  Kind GetKind() const { return kind_; }
  // Whether it may name more than one phone.
  bool Many() const { return kind_ == Kind::kAll || kind_ == Kind::kType || kind_ == Kind::kPid; }
  // As the command line gave it: "7", "@0.1.5", "--type 21", ...
  const std::string& Text() const { return text_; }
  bool Matches(const DeviceView& device) const;

  // The phones selected now, in port order. A device ID is taken as it is
  // (the library says whether it has a session); a port or serial number
  // with no phone gives a failure naming it.
  std::optional<Failure> Resolve(Station& station, std::vector<DeviceView>& phones) const;
  // The phones present now that it names, in port order.
  std::vector<DeviceView> Present(Station& station) const;

 private:
  Selection(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint16_t id_ = PLX_NO_DEVICE_ID;
  uint32_t type_ = 0;
  std::string value_;  // the port, the serial number or "pid_xxxx"
};

// Topology IDs in the order of the ports: "0.2" before "0.10".
bool PortLess(const std::string& left, const std::string& right);

}  // namespace plxctl
