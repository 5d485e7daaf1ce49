#include "lab/firmware/test_command_responder.h"

#include <algorithm>

namespace plx::lab {
namespace {

constexpr size_t kDaduHeader = 12;
constexpr size_t kR3xHeader = 8;
constexpr uint8_t kReplyFlag = 0x80;
constexpr uint8_t kDaduErrorFlag = 0x04;
constexpr uint8_t kStatusDone = 6;     // done, nothing follows
constexpr uint8_t kStatusData = 8;     // data follows
constexpr uint8_t kDaduFailed = 0x81;  // the command ran and failed
constexpr uint8_t kR3xUnknown = 3;     // no such command
constexpr uint8_t kR3xMalformed = 4;   // the frame cannot be read
constexpr size_t kReadHeader = 4;
constexpr size_t kMaxR3xPayload = 0xFFFF;

uint32_t GetBe32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}
uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
void AppendBe16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
void AppendBe32(Bytes& out, size_t value) {
  AppendBe16(out, value >> 16);
  AppendBe16(out, value & 0xFFFF);
}

}  // namespace

TestCommandResponder::TestCommandResponder(TestFraming framing,
                                           std::vector<TestCommandSpec> commands)
    : framing_(framing), commands_(std::move(commands)) {}

TestCommandResponder::Request TestCommandResponder::Parse(const uint8_t* data, size_t size) const {
  Request request;
  if (size >= 2) request.sequence = data[1];
  const size_t header = framing_ == TestFraming::kDadu ? kDaduHeader : kR3xHeader;
  if (size < header || data[0] != 0) return request;
  const size_t length = framing_ == TestFraming::kDadu ? GetBe32(data + 8) : GetBe16(data + 4);
  if (length != size - header) return request;
  request.wellFormed = true;
  request.opcode = GetBe16(data + 2);
  request.payload.assign(data + header, data + size);
  return request;
}

const TestCommandSpec* TestCommandResponder::Find(uint16_t opcode) const {
  for (const TestCommandSpec& command : commands_)
    if (command.opcode == opcode) return &command;
  return nullptr;
}

Bytes TestCommandResponder::Frame(const Request& request, uint8_t status, bool errorFlag,
                                  const Bytes& payload) const {
  Bytes frame;
  if (framing_ == TestFraming::kDadu) {
    frame = {static_cast<uint8_t>(kReplyFlag | (errorFlag ? kDaduErrorFlag : 0)),
             request.sequence,
             static_cast<uint8_t>(request.opcode >> 8),
             static_cast<uint8_t>(request.opcode),
             0,
             status,
             0,
             0};
    AppendBe32(frame, payload.size());
  } else {
    // The sequence field is 12 bits wide; an 8-bit request leaves its top 4 clear.
    frame = {kReplyFlag, request.sequence, static_cast<uint8_t>(status << 4), 0};
    AppendBe16(frame, payload.size());
    AppendBe16(frame, 0);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

TestCommandResponder::Reply TestCommandResponder::Answer(const Request& request) const {
  const bool dadu = framing_ == TestFraming::kDadu;
  if (!request.wellFormed) {
    return {Frame(request, dadu ? kStatusDone : kR3xMalformed, dadu, {}), 0, std::nullopt};
  }
  const TestCommandSpec* command = Find(request.opcode);
  if (command == nullptr) {
    return {Frame(request, dadu ? kDaduFailed : kR3xUnknown, false, {}), 0, std::nullopt};
  }
  Bytes payload = command->echo ? request.payload : command->reply;
  if (!dadu && payload.size() > kMaxR3xPayload) payload.resize(kMaxR3xPayload);
  const uint8_t status = command->status.value_or(payload.empty() ? kStatusDone : kStatusData);
  return {Frame(request, status, command->errorFlag, payload), command->polls,
          command->announcedSize};
}

void TestCommandResponder::OnRequest(const uint8_t* data, size_t size) {
  if (waiting_.size() >= kMaxWaiting) return;
  const Request request = Parse(data, size);
  const TestCommandSpec* command = request.wellFormed ? Find(request.opcode) : nullptr;
  if (command != nullptr && command->silent) return;
  waiting_.push_back(Answer(request));
}

// One reply is one transfer on the bus, ended by its short packet: a read
// takes at most the rest of the front reply, never the start of the next.
size_t TestCommandResponder::TakeBytes(uint8_t* out, size_t capacity) {
  if (waiting_.empty()) return 0;
  Bytes& front = waiting_.front().bytes;
  const size_t part = std::min(capacity, front.size());
  std::copy_n(front.begin(), part, out);
  front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(part));
  if (front.empty()) waiting_.pop_front();
  return part;
}

size_t TestCommandResponder::Arrived() const {
  auto onTheWay = std::find_if(waiting_.begin(), waiting_.end(),
                               [](const Reply& reply) { return reply.pollsLeft > 0; });
  return static_cast<size_t>(onTheWay - waiting_.begin());
}

Bytes TestCommandResponder::Status() {
  const size_t arrived = Arrived();
  Bytes status = {0, static_cast<uint8_t>(arrived)};
  for (size_t i = 0; i < std::min(arrived, kStatusSizes); ++i) {
    const Reply& reply = waiting_[i];
    AppendBe16(status, reply.announcedSize.value_or(static_cast<uint16_t>(reply.bytes.size())));
  }
  for (Reply& reply : waiting_)
    if (reply.pollsLeft > 0) --reply.pollsLeft;
  return status;
}

std::optional<Bytes> TestCommandResponder::TakeRecords(uint32_t count) {
  if (count == 0 || count > Arrived()) return std::nullopt;
  Bytes records(kReadHeader, 0);
  records[1] = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const Bytes& reply = waiting_.front().bytes;
    AppendBe16(records, reply.size());
    records.insert(records.end(), reply.begin(), reply.end());
    waiting_.pop_front();
  }
  return records;
}

}  // namespace plx::lab
