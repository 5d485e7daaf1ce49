#include "descriptor_builder.h"

namespace plx::lab {
namespace {

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kStringDescriptorType = 3;
constexpr uint8_t kInterfaceDescriptorType = 4;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kDeviceDescriptorLength = 18;
constexpr uint8_t kConfigurationHeaderLength = 9;
constexpr uint8_t kInterfaceDescriptorLength = 9;
constexpr uint8_t kEndpointDescriptorLength = 7;
constexpr uint16_t kUsb20 = 0x0200;
constexpr uint8_t kMaxPacketSize0 = 64;
constexpr uint8_t kSelfPoweredAttributes = 0x80;
constexpr uint8_t kMaxPower500mA = 250;
constexpr uint8_t kHubDeviceClass = 9;
constexpr size_t kMaxStringUnits = (255 - 2) / 2;

constexpr uint8_t kManufacturerIndex = 1;
constexpr uint8_t kProductIndex = 2;
constexpr uint8_t kSerialIndex = 3;
constexpr uint8_t kFirstInterfaceStringIndex = 4;

Bytes DeviceDescriptor(uint8_t deviceClass, uint16_t vendorId, uint16_t productId,
                       uint16_t bcdDevice, uint8_t iManufacturer, uint8_t iProduct,
                       uint8_t iSerial) {
  Bytes d(kDeviceDescriptorLength, 0);
  d[0] = kDeviceDescriptorLength;
  d[1] = kDeviceDescriptorType;
  PutLe16(&d[2], kUsb20);
  d[4] = deviceClass;
  d[7] = kMaxPacketSize0;
  PutLe16(&d[8], vendorId);
  PutLe16(&d[10], productId);
  PutLe16(&d[12], bcdDevice);
  d[14] = iManufacturer;
  d[15] = iProduct;
  d[16] = iSerial;
  d[17] = 1;  // one configuration
  return d;
}

void AppendInterface(const UsbInterfaceSpec& spec, uint8_t stringIndex, Bytes& out) {
  out.insert(out.end(), {kInterfaceDescriptorLength, kInterfaceDescriptorType, spec.number, 0,
                         static_cast<uint8_t>(spec.endpoints.size()), spec.interfaceClass,
                         spec.subclass, spec.protocol, stringIndex});
  for (const auto& ep : spec.endpoints) {
    out.insert(out.end(), {kEndpointDescriptorLength, kEndpointDescriptorType, ep.address,
                           ep.attributes, static_cast<uint8_t>(ep.maxPacket),
                           static_cast<uint8_t>(ep.maxPacket >> 8), ep.interval});
  }
}

Bytes ConfigurationDescriptor(const PhoneModeSpec& mode, std::map<uint8_t, Bytes>& strings) {
  Bytes out = {kConfigurationHeaderLength,
               kConfigurationDescriptorType,
               0,
               0,
               static_cast<uint8_t>(mode.interfaces.size()),
               1,
               0,
               kSelfPoweredAttributes,
               kMaxPower500mA};
  uint8_t next = kFirstInterfaceStringIndex;
  for (const auto& spec : mode.interfaces) {
    uint8_t index = 0;
    if (!spec.text.empty()) {
      index = next++;
      strings[index] = DescriptorBuilder::StringDescriptor(spec.text);
    }
    AppendInterface(spec, index, out);
  }
  PutLe16(&out[2], static_cast<uint16_t>(out.size()));
  return out;
}

Bytes LanguageList() {
  return {4, kStringDescriptorType, static_cast<uint8_t>(DescriptorBuilder::kLanguageEnglishUs),
          static_cast<uint8_t>(DescriptorBuilder::kLanguageEnglishUs >> 8)};
}

}  // namespace

Bytes DescriptorBuilder::StringDescriptor(const std::string& text) {
  std::u16string units = Utf8ToUtf16(text);
  if (units.size() > kMaxStringUnits) units.resize(kMaxStringUnits);
  Bytes out(2 + units.size() * 2, 0);
  out[0] = static_cast<uint8_t>(out.size());
  out[1] = kStringDescriptorType;
  for (size_t i = 0; i < units.size(); ++i) PutLe16(&out[2 + 2 * i], units[i]);
  return out;
}

DeviceDescriptors DescriptorBuilder::Build(const PhoneModelSpec& model, const PhoneModeSpec& mode,
                                           const std::string& serial) {
  DeviceDescriptors d;
  d.strings[0] = LanguageList();
  uint8_t iManufacturer = 0, iProduct = 0, iSerial = 0;
  if (!model.manufacturer.empty()) {
    iManufacturer = kManufacturerIndex;
    d.strings[iManufacturer] = StringDescriptor(model.manufacturer);
  }
  if (!model.product.empty()) {
    iProduct = kProductIndex;
    d.strings[iProduct] = StringDescriptor(model.product);
  }
  if (!serial.empty()) {
    iSerial = kSerialIndex;
    d.strings[iSerial] = StringDescriptor(serial);
  }
  d.device = DeviceDescriptor(0, model.vendorId, mode.productId, mode.bcdDevice, iManufacturer,
                              iProduct, iSerial);
  d.configuration = ConfigurationDescriptor(mode, d.strings);
  if (mode.rawDeviceDescriptor) d.device = *mode.rawDeviceDescriptor;
  if (mode.rawConfigDescriptor) d.configuration = *mode.rawConfigDescriptor;
  for (const auto& [index, bytes] : mode.rawStrings) d.strings[index] = bytes;
  return d;
}

DeviceDescriptors DescriptorBuilder::BuildHub(uint16_t vendorId, uint16_t productId) {
  DeviceDescriptors d;
  d.strings[0] = LanguageList();
  d.device = DeviceDescriptor(kHubDeviceClass, vendorId, productId, 0x0100, 0, 0, 0);
  d.configuration = {kConfigurationHeaderLength,
                     kConfigurationDescriptorType,
                     0,
                     0,
                     1,
                     1,
                     0,
                     0xE0,
                     50,
                     kInterfaceDescriptorLength,
                     kInterfaceDescriptorType,
                     0,
                     0,
                     1,
                     kHubDeviceClass,
                     0,
                     0,
                     0,
                     kEndpointDescriptorLength,
                     kEndpointDescriptorType,
                     0x81,
                     3,
                     1,
                     0,
                     12};
  PutLe16(&d.configuration[2], static_cast<uint16_t>(d.configuration.size()));
  return d;
}

}  // namespace plx::lab
