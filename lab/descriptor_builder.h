// The USB descriptors a phone in one mode answers with, as bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lab_layout.h"

namespace plx::lab {

struct DeviceDescriptors {
  Bytes device;                      // 18 bytes unless the model gives raw ones
  Bytes configuration;               // configuration, interface and endpoint descriptors
  std::map<uint8_t, Bytes> strings;  // whole string descriptors by index; 0 is the language list
};

// String indexes: 1 manufacturer, 2 product, 3 serial number, then one per
// interface that has a text, in interface order. An empty text gets index 0.
class DescriptorBuilder {
 public:
  static constexpr uint16_t kLanguageEnglishUs = 0x0409;

  static DeviceDescriptors Build(const PhoneModelSpec& model, const PhoneModeSpec& mode,
                                 const std::string& serial);

  // A string descriptor: length, type 3, the text in UTF-16LE (cut to fit
  // the one-byte length).
  static Bytes StringDescriptor(const std::string& text);

  // The descriptors of an external hub.
  static DeviceDescriptors BuildHub(uint16_t vendorId, uint16_t productId);
};

}  // namespace plx::lab
