// Result codes of the command layer: the databases, the command supervisor
// and the protocols. They pass up to the host unchanged.
#pragma once

#include "core/result_codes.h"

namespace plx {

constexpr Result kNoDatabase = 5;           // no database for the interface type
constexpr Result kInvalidEncodeParam = 6;   // no record, buffer, length or data; bad payload length
constexpr Result kNoEncodeProtocol = 14;    // no protocol for the request
constexpr Result kBadReply = 15;            // no protocol for the reply, or a reply it cannot read
constexpr Result kLoadFailed = 16;          // setting missing, file missing or unreadable
constexpr Result kNoBootCommand = 17;       // no boot command of that name
constexpr Result kDataLengthMismatch = 18;  // data length differs from the record's fixed length
constexpr Result kEncodeBufferTooSmall = 19;  // the request does not fit the buffer
constexpr Result kTestReplyFailed = 20;    // short reply, bad status or error flag (test commands)
constexpr Result kWrongSequence = 21;      // the reply answers another request
constexpr Result kTestCommandFailed = 22;  // the phone ran the test command and failed it

// The phone rejected a diagnostic request; one code per rejecting reply byte.
constexpr Result kRejectedCommand = 23;     // reply byte 0x13
constexpr Result kRejectedParameters = 24;  // reply byte 0x14
constexpr Result kRejectedLength = 25;      // reply byte 0x15
constexpr Result kRejectedInMode = 26;      // reply byte 0x18
constexpr Result kRejectedLocked = 27;      // reply byte 0x42

constexpr Result kDeviceAnsweredError = 28;  // the boot reply's name is "ERR"
constexpr Result kWrongReplyName = 29;       // the boot reply names another command

}  // namespace plx
