#pragma once

#include <cstdint>

namespace plx {

// Where a command's reply lies in the bytes read so far: `skip` bytes in
// front answer no request of the command and are dropped; the `length`
// bytes after them are the reply, or its start while `whole` is false.
struct ReplySpan {
  uint32_t skip = 0;
  uint32_t length = 0;
  bool whole = true;
};

}  // namespace plx
