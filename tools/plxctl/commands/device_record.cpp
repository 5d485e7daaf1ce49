#include "device_record.h"

namespace plxctl {

using nlohmann::json;

json DeviceRecord::Json(const DeviceView& device) {
  return {{"id", device.id},     {"tid", device.tid},         {"hubTid", device.hubTid},
          {"port", device.port}, {"hubPath", device.hubPath}, {"vid", device.vid},
          {"pid", device.pid},   {"serial", device.serial},   {"product", device.product},
          {"path", device.path}, {"types", device.types}};
}

std::string DeviceRecord::Dump(const json& document, int indent) {
  return document.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace plxctl
