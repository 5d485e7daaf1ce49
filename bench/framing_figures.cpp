#include "framing_figures.h"

#include <algorithm>
#include <random>

#include "command/cpu_features.h"
#include "command/crc16_x25.h"
#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_fast.h"
#include "command/crc16_x25_vpclmul.h"
#include "command/hdlc_framing.h"
#include "command/hdlc_framing_fast.h"
#include "command/hdlc_stuff_avx512.h"
#include "command/hdlc_stuff_ssse3.h"
#include "command/hdlc_unstuff_avx512.h"
#include "command/qc_command.h"
#include "command/qc_protocol.h"

namespace plx::bench {
namespace {

using Bytes = std::vector<uint8_t>;
using CrcUpdate = uint16_t (*)(uint16_t, const uint8_t*, size_t);
using StuffBytes = size_t (*)(const uint8_t*, size_t, uint8_t*);
using UnstuffBytes = UnstuffStatus (*)(const uint8_t*, size_t, uint8_t*, size_t*);

constexpr uint8_t kCommandCode = 0x0C;

enum class Content { kRandom, kAllFlags };

const char* Named(Content content) { return content == Content::kRandom ? "random" : "all 0x7E"; }

Bytes Payload(Content content) {
  Bytes out(kPayloadSize, kHdlcFlag);
  if (content == Content::kAllFlags) return out;
  std::mt19937 random(1);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

Workload Crc(CrcUpdate update) {
  return [update, data = Payload(Content::kRandom)] {
    return update(kCrc16X25Init, data.data(), data.size());
  };
}

Workload StuffWith(StuffBytes stuff, Content content) {
  return [stuff, data = Payload(content), out = Bytes(StuffedCapacity(kPayloadSize))]() mutable {
    return stuff(data.data(), data.size(), out.data());
  };
}

Bytes Stuffed(Content content) {
  const Bytes plain = Payload(content);
  Bytes stuffed(StuffedCapacity(plain.size()));
  stuffed.resize(StuffReference(plain.data(), plain.size(), stuffed.data()));
  return stuffed;
}

Workload UnstuffWith(UnstuffBytes unstuff, Content content) {
  Bytes stuffed = Stuffed(content);
  Bytes out(stuffed.size());
  return [unstuff, stuffed = std::move(stuffed), out = std::move(out)]() mutable {
    size_t size = 0;
    return static_cast<uint64_t>(unstuff(stuffed.data(), stuffed.size(), out.data(), &size)) + size;
  };
}

// A whole request the plain way: byte-table CRC, then the plain stuffing loop.
Workload EncodeByteLoop(Content content) {
  Bytes packet(kPayloadSize + 3);
  Bytes out(StuffedCapacity(packet.size()) + 1);
  return [data = Payload(content), packet = std::move(packet), out = std::move(out)]() mutable {
    packet[0] = kCommandCode;
    std::copy(data.begin(), data.end(), packet.begin() + 1);
    const uint16_t crc = static_cast<uint16_t>(
        ~Crc16X25UpdateByteTable(kCrc16X25Init, packet.data(), data.size() + 1));
    packet[data.size() + 1] = static_cast<uint8_t>(crc);
    packet[data.size() + 2] = static_cast<uint8_t>(crc >> 8);
    size_t size = StuffReference(packet.data(), packet.size(), out.data());
    out[size++] = kHdlcFlag;
    return size;
  };
}

QCCommand Command() {
  QCCommand command;
  command.code = kCommandCode;
  return command;
}

Workload QcEncode(Content content) {
  return [command = Command(), data = Payload(content),
          buffer = Bytes(StuffedCapacity(kPayloadSize + 3) + 1)]() mutable {
    QCProtocol protocol;  // keeps no state, and is made as cheaply as the exchange
    CommandExchange exchange;
    uint32_t length = static_cast<uint32_t>(buffer.size());
    return protocol.Encode(&command, data.data(), static_cast<uint32_t>(data.size()), buffer.data(),
                           &length, exchange) +
           length;
  };
}

Bytes EncodedReply(Content content) {
  const Bytes data = Payload(content);
  const QCCommand command = Command();
  QCProtocol protocol;
  CommandExchange exchange;
  Bytes frame(StuffedCapacity(data.size() + 3) + 1);
  uint32_t length = static_cast<uint32_t>(frame.size());
  protocol.Encode(&command, data.data(), static_cast<uint32_t>(data.size()), frame.data(), &length,
                  exchange);
  frame.resize(length);
  return frame;
}

// A whole reply the plain way: the plain unstuffing loop, then the byte-table CRC.
Workload DecodeByteLoop(Content content) {
  Bytes frame = EncodedReply(content);
  Bytes packet(frame.size());
  return
      [frame = std::move(frame), packet = std::move(packet), data = Bytes(kPayloadSize)]() mutable {
        size_t size = 0;
        UnstuffReference(frame.data(), frame.size() - 1, packet.data(), &size);
        const bool good = static_cast<uint16_t>(~Crc16X25UpdateByteTable(
                              kCrc16X25Init, packet.data(), size)) == kCrc16X25GoodResidue;
        if (good) std::copy(packet.begin() + 1, packet.begin() + size - 2, data.begin());
        return static_cast<uint64_t>(good);
      };
}

Workload QcDecode(Content content) {
  return [frame = EncodedReply(content), data = Bytes(kPayloadSize)]() mutable {
    QCProtocol protocol;
    CommandExchange exchange;
    uint32_t length = static_cast<uint32_t>(data.size());
    CommandResponse response{0, data.data(), &length};
    return protocol.Decode(frame.data(), static_cast<uint32_t>(frame.size()), &response, exchange) +
           length;
  };
}

std::string Titled(const char* operation, Content content) {
  return std::string(operation) + " " + Named(content);
}

FramingFigure CrcFigure() {
  return {"crc random",
          {"byte table", true, Crc(Crc16X25UpdateByteTable)},
          {{"slicing by 8", true, Crc(Crc16X25UpdateSlicing)},
           {"pclmul", Crc16X25ClmulAvailable(), Crc(Crc16X25UpdateClmul)},
           {"vpclmul", Crc16X25VpclmulAvailable(), Crc(Crc16X25UpdateVpclmul)},
           {"dispatched", true, Crc(Crc16X25Update)}}};
}

FramingFigure StuffFigure(Content content) {
  return {Titled("stuff", content),
          {"byte loop", true, StuffWith(StuffReference, content)},
          {{"words", true, StuffWith(StuffWords, content)},
           {"ssse3", StuffSsse3Available(), StuffWith(StuffSsse3, content)},
           {"avx512", StuffAvx512Available(), StuffWith(StuffAvx512, content)},
           {"dispatched", true, StuffWith(Stuff, content)}}};
}

FramingFigure UnstuffFigure(Content content) {
  return {Titled("unstuff", content),
          {"byte loop", true, UnstuffWith(UnstuffReference, content)},
          {{"words", true, UnstuffWith(UnstuffWords, content)},
           {"avx512", UnstuffAvx512Available(), UnstuffWith(UnstuffAvx512, content)},
           {"dispatched", true, UnstuffWith(Unstuff, content)}}};
}

FramingFigure EncodeFigure(Content content) {
  return {Titled("qc encode", content),
          {"byte loop", true, EncodeByteLoop(content)},
          {{"QCProtocol::Encode", true, QcEncode(content)}}};
}

FramingFigure DecodeFigure(Content content) {
  return {Titled("qc decode", content),
          {"byte loop", true, DecodeByteLoop(content)},
          {{"QCProtocol::Decode", true, QcDecode(content)}}};
}

}  // namespace

std::vector<FramingFigure> FramingFigures() {
  std::vector<FramingFigure> figures{CrcFigure()};
  for (Content content : {Content::kRandom, Content::kAllFlags}) {
    figures.push_back(StuffFigure(content));
    figures.push_back(UnstuffFigure(content));
    figures.push_back(EncodeFigure(content));
    figures.push_back(DecodeFigure(content));
  }
  return figures;
}

std::string CpuSummary() {
  const CpuFeatures& f = CpuFeatures::Host();
  std::string out;
  const std::pair<bool, const char*> features[] = {{f.ssse3, " ssse3"},
                                                   {f.pclmul, " pclmul"},
                                                   {f.avx2, " avx2"},
                                                   {f.avx512Vbmi2, " avx512-vbmi2"},
                                                   {f.vpclmulZmm, " vpclmul-zmm"}};
  for (const auto& [present, name] : features)
    if (present) out += name;
  return out.empty() ? " none" : out;
}

}  // namespace plx::bench
