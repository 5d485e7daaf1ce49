// Diagnostic replies come from phones: the decoder must stay inside the
// bytes read and the response buffer, and every fast unstuffing, stuffing
// and CRC path that this processor runs must agree with the plain loops on
// whatever arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "command/crc16_x25.h"
#include "command/crc16_x25_clmul.h"
#include "command/crc16_x25_fast.h"
#include "command/crc16_x25_vpclmul.h"
#include "command/hdlc_framing.h"
#include "command/hdlc_framing_fast.h"
#include "command/hdlc_stuff_avx512.h"
#include "command/hdlc_stuff_ssse3.h"
#include "command/hdlc_unstuff_avx512.h"
#include "command/qc_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Always() { return true; }

struct UnstuffPath {
  plx::UnstuffStatus (*unstuff)(const uint8_t*, size_t, uint8_t*, size_t*);
  bool (*available)();
};
const UnstuffPath kUnstuffPaths[] = {{plx::UnstuffWords, Always},
                                     {plx::UnstuffAvx512, plx::UnstuffAvx512Available},
                                     {plx::Unstuff, Always}};

struct StuffPath {
  size_t (*stuff)(const uint8_t*, size_t, uint8_t*);
  bool (*available)();
};
const StuffPath kStuffPaths[] = {{plx::StuffWords, Always},
                                 {plx::StuffSsse3, plx::StuffSsse3Available},
                                 {plx::StuffAvx512, plx::StuffAvx512Available},
                                 {plx::Stuff, Always}};

struct CrcPath {
  uint16_t (*update)(uint16_t, const uint8_t*, size_t);
  bool (*available)();
};
const CrcPath kCrcPaths[] = {{plx::Crc16X25UpdateSlicing, Always},
                             {plx::Crc16X25UpdateClmul, plx::Crc16X25ClmulAvailable},
                             {plx::Crc16X25UpdateVpclmul, plx::Crc16X25VpclmulAvailable},
                             {plx::Crc16X25Update, Always}};

void DecodeStaysInsideTheBuffer(uint32_t capacity, const uint8_t* reply, size_t replySize) {
  Bytes buffer(capacity);
  uint32_t length = capacity;
  CommandResponse response{0, buffer.data(), &length};
  plx::QCProtocol protocol;
  plx::CommandExchange exchange;
  if (protocol.Decode(reply, static_cast<uint32_t>(replySize), &response, exchange) == plx::kOk &&
      length > capacity)
    __builtin_trap();
}

void UnstuffingAgrees(const uint8_t* reply, size_t replySize) {
  Bytes plain(replySize);
  size_t plainSize = 0;
  const plx::UnstuffStatus plainStatus =
      plx::UnstuffReference(reply, replySize, plain.data(), &plainSize);
  for (const UnstuffPath& path : kUnstuffPaths) {
    if (!path.available()) continue;
    Bytes fast(replySize);
    size_t fastSize = 0;
    const plx::UnstuffStatus fastStatus = path.unstuff(reply, replySize, fast.data(), &fastSize);
    if (fastStatus != plainStatus) __builtin_trap();
    if (fastStatus == plx::UnstuffStatus::kOk &&
        (fastSize != plainSize ||
         !std::equal(fast.begin(), fast.begin() + fastSize, plain.begin())))
      __builtin_trap();
  }
}

void StuffingAgrees(const uint8_t* bytes, size_t size) {
  Bytes plain(plx::StuffedCapacity(size));
  plain.resize(plx::StuffReference(bytes, size, plain.data()));
  for (const StuffPath& path : kStuffPaths) {
    if (!path.available()) continue;
    Bytes fast(plx::StuffedCapacity(size));
    fast.resize(path.stuff(bytes, size, fast.data()));
    if (fast != plain) __builtin_trap();
  }
}

void CrcAgrees(const uint8_t* bytes, size_t size) {
  const uint16_t plain = plx::Crc16X25UpdateReference(plx::kCrc16X25Init, bytes, size);
  for (const CrcPath& path : kCrcPaths)
    if (path.available() && path.update(plx::kCrc16X25Init, bytes, size) != plain) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the response buffer's capacity.
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;
  DecodeStaysInsideTheBuffer(data[0], reply, replySize);
  UnstuffingAgrees(reply, replySize);
  StuffingAgrees(reply, replySize);
  CrcAgrees(reply, replySize);
  return 0;
}
