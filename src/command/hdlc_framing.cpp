#include "command/hdlc_framing.h"

namespace plx {

size_t StuffReference(const uint8_t* in, size_t size, uint8_t* out) {
  size_t o = 0;
  for (size_t i = 0; i < size; ++i) {
    if (in[i] == kHdlcFlag || in[i] == kHdlcEscape) {
      out[o++] = kHdlcEscape;
      out[o++] = in[i] ^ kHdlcEscapeXor;
    } else {
      out[o++] = in[i];
    }
  }
  return o;
}

UnstuffStatus UnstuffReference(const uint8_t* in, size_t size, uint8_t* out, size_t* outSize) {
  size_t o = 0;
  for (size_t i = 0; i < size; ++i) {
    if (in[i] == kHdlcFlag) return UnstuffStatus::kFlagInside;
    if (in[i] != kHdlcEscape) {
      out[o++] = in[i];
      continue;
    }
    if (++i == size) return UnstuffStatus::kDanglingEscape;
    if (in[i] == kHdlcFlag) return UnstuffStatus::kFlagInside;
    out[o++] = in[i] ^ kHdlcEscapeXor;
  }
  *outSize = o;
  return UnstuffStatus::kOk;
}

}  // namespace plx
