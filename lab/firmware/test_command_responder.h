// The phone's test-command firmware behind the R3X driver: it reads request
// frames in its framing (DADU or R3X), answers each from its table with the
// request's sequence number, and keeps the replies until the host takes
// them, over the bulk pipe as a byte stream or over the default pipe as
// whole records after a status poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "lab/firmware/test_command_table.h"

namespace plx::lab {

class TestCommandResponder {
 public:
  // Replies it keeps at most (the status counts them in one byte); a request
  // beyond that gets no reply.
  static constexpr size_t kMaxWaiting = 255;
  // Sizes a status reply lists at most.
  static constexpr size_t kStatusSizes = 3;

  TestCommandResponder(TestFraming framing, std::vector<TestCommandSpec> commands);

  TestFraming Framing() const { return framing_; }

  // A request frame from the host.
  void OnRequest(const uint8_t* data, size_t size);

  // Bulk pipe: whether a reply waits, and the front reply's bytes, at most
  // `capacity`; the rest of a reply taken in part stays at the front, and a
  // take never reaches into the next reply.
  bool HasReply() const { return !waiting_.empty(); }
  size_t TakeBytes(uint8_t* out, size_t capacity);

  // Default pipe. The status: byte 0 zero, byte 1 the number of replies
  // that have arrived, then a 16-bit big-endian size for each of the first
  // kStatusSizes. Every poll brings the replies that are still on their way
  // one poll nearer.
  Bytes Status();
  // The first `count` replies that have arrived, as 4 header bytes and one
  // record each (a 16-bit big-endian length, then the reply); they are gone
  // afterwards. None when fewer have arrived.
  std::optional<Bytes> TakeRecords(uint32_t count);

 private:
  struct Reply {
    Bytes bytes;
    uint32_t pollsLeft = 0;  // polls that still find nothing before it has arrived
    std::optional<uint16_t> announcedSize;
  };
  struct Request {
    bool wellFormed = false;
    uint8_t sequence = 0;
    uint16_t opcode = 0;
    Bytes payload;
  };

  Request Parse(const uint8_t* data, size_t size) const;
  Reply Answer(const Request& request) const;
  Bytes Frame(const Request& request, uint8_t status, bool errorFlag, const Bytes& payload) const;
  const TestCommandSpec* Find(uint16_t opcode) const;
  size_t Arrived() const;

  TestFraming framing_;
  std::vector<TestCommandSpec> commands_;
  std::deque<Reply> waiting_;  // oldest first
};

}  // namespace plx::lab
