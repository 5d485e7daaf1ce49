#include "lab/firmware/adb_endpoint.h"

namespace plx::lab {
namespace {

constexpr size_t kCommandOffset = 0;
constexpr size_t kArg0Offset = 4;
constexpr size_t kLengthOffset = 12;
constexpr size_t kCheckOffset = 16;
constexpr size_t kMagicOffset = 20;

uint32_t Le32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void PutLe32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

uint32_t AdbEndpoint::Checksum(const Bytes& payload) {
  uint32_t sum = 0;
  for (uint8_t byte : payload) sum += byte;
  return sum;
}

std::vector<Bytes> AdbEndpoint::Message(uint32_t command, uint32_t arg0, uint32_t arg1,
                                        const Bytes& payload) {
  Bytes header;
  for (uint32_t word : {command, arg0, arg1, static_cast<uint32_t>(payload.size()),
                        Checksum(payload), command ^ 0xFFFFFFFFu}) {
    PutLe32(header, word);
  }
  std::vector<Bytes> transfers{header};
  if (!payload.empty()) transfers.push_back(payload);
  return transfers;
}

// A header whose magic does not match its command, or that announces more
// than the daemon takes, makes it drop what it has: the host starts again.
// So does a payload whose data check is wrong.
std::vector<Bytes> AdbEndpoint::OnHostTransfer(const uint8_t* data, size_t size) {
  pending_.insert(pending_.end(), data, data + size);
  std::vector<Bytes> replies;
  while (pending_.size() >= kHeaderSize) {
    const uint8_t* header = pending_.data();
    const uint32_t command = Le32(header + kCommandOffset);
    const uint32_t length = Le32(header + kLengthOffset);
    if (Le32(header + kMagicOffset) != (command ^ 0xFFFFFFFFu) || length > kMaxPayload) {
      pending_.clear();
      break;
    }
    if (pending_.size() < kHeaderSize + length) break;
    const Bytes payload(pending_.begin() + kHeaderSize, pending_.begin() + kHeaderSize + length);
    const uint32_t check = Le32(header + kCheckOffset);
    const uint32_t arg0 = Le32(header + kArg0Offset);
    pending_.erase(pending_.begin(), pending_.begin() + kHeaderSize + length);
    if (check != Checksum(payload)) continue;
    for (Bytes& reply : Handle(command, arg0, payload)) replies.push_back(std::move(reply));
  }
  return replies;
}

std::vector<Bytes> AdbEndpoint::Handle(uint32_t command, uint32_t arg0, const Bytes& payload) {
  if (command == kConnect) {
    Bytes identity(banner_.begin(), banner_.end());
    identity.push_back(0);
    return Message(kConnect, kVersion, kMaxPayload, identity);
  }
  // No service runs here: a stream is closed as soon as it is asked for.
  if (command == kOpen) return Message(kClose, 0, arg0, {});
  return {};
}

}  // namespace plx::lab
