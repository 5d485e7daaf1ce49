// A phone as JSON: the keys of `list`, which watch's events and a batch's
// lines carry too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "station.h"

namespace plxctl {

class DeviceRecord {
 public:
  static nlohmann::json Json(const DeviceView& device);
  // Texts from phones, the command line or file names may hold bytes that
  // are not UTF-8 (a Windows code page): they become U+FFFD rather than an
  // exception.
  static std::string Dump(const nlohmann::json& document, int indent = -1);
};

}  // namespace plxctl
