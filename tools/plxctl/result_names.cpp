#include "result_names.h"

#include <array>

#include "plx/plx_core.h"

namespace plxctl {
namespace {

// Codes of the interfaces and the command layer; the header names the
// entry's own.
constexpr uint32_t kEncodeFailed = 6;
constexpr uint32_t kOpenFailed = 9;
constexpr uint32_t kReadFailed = 11;
constexpr uint32_t kWriteFailed = 13;
constexpr uint32_t kNoRequestProtocol = 14;
constexpr uint32_t kNoReplyProtocol = 15;
constexpr uint32_t kDatabaseNotLoaded = 16;
constexpr uint32_t kNoBootCommand = 17;
constexpr uint32_t kRequestNotEncoded = 18;
constexpr uint32_t kFirstDecodeCode = 20;
constexpr uint32_t kLastDecodeCode = 29;

struct Entry {
  uint32_t code;
  const char* name;
  const char* meaning;
};

constexpr std::array kEntries = {
    Entry{PLX_RESULT_OK, "PLX_RESULT_OK", "success"},
    Entry{PLX_RESULT_SOCKETS_FAILED, "PLX_RESULT_SOCKETS_FAILED",
          "the socket library did not start"},
    Entry{PLX_RESULT_UNKNOWN_OPCODE, "PLX_RESULT_UNKNOWN_OPCODE",
          "the library does not know the operation"},
    Entry{PLX_RESULT_NO_DEVICE, "PLX_RESULT_NO_DEVICE", "no such device"},
    Entry{PLX_RESULT_START_FAILED, "PLX_RESULT_START_FAILED", "the library did not start"},
    Entry{kEncodeFailed, "ENCODE_FAILED", "the request is not valid or could not be encoded"},
    Entry{PLX_RESULT_NOT_SWITCHED, "PLX_RESULT_NOT_SWITCHED", "no interface took the mode switch"},
    Entry{PLX_RESULT_NO_INTERFACE_TYPE, "PLX_RESULT_NO_INTERFACE_TYPE", "the interface type is 0"},
    Entry{kOpenFailed, "OPEN_FAILED", "the interface could not be opened"},
    Entry{kReadFailed, "READ_FAILED", "the read failed or timed out"},
    Entry{kWriteFailed, "WRITE_FAILED", "the write failed or timed out"},
    Entry{kNoRequestProtocol, "NO_REQUEST_PROTOCOL", "no protocol encodes the request"},
    Entry{kNoReplyProtocol, "NO_REPLY_PROTOCOL", "no protocol decodes the reply"},
    Entry{kDatabaseNotLoaded, "DATABASE_NOT_LOADED", "the command database did not load"},
    Entry{kNoBootCommand, "NO_BOOT_COMMAND", "no boot command of that name"},
    Entry{kRequestNotEncoded, "REQUEST_NOT_ENCODED", "the command could not be encoded"},
    Entry{PLX_RESULT_CAPACITY, "PLX_RESULT_CAPACITY", "the buffer is too small"},
    Entry{PLX_RESULT_NULL_INPUT, "PLX_RESULT_NULL_INPUT", "the operation got no input record"},
};

// Where an operation gives a shared number a meaning of its own.
struct Override {
  Operation operation;
  uint32_t code;
  const char* name;
  const char* meaning;
};

constexpr std::array kOverrides = {
    Override{Operation::kCommand, PLX_RESULT_START_FAILED, "NO_COMMAND_DATABASE",
             "no command database for that interface type"},
    Override{Operation::kCommand, PLX_RESULT_NO_INTERFACE_TYPE, "NO_INTERFACE",
             "the device has no interface of that type"},
    Override{Operation::kTransfer, PLX_RESULT_START_FAILED, "OPEN_FAILED",
             "the interface could not be opened"},
    Override{Operation::kTransfer, PLX_RESULT_NO_DEVICE, "PLX_RESULT_NO_DEVICE",
             "no such device, or it has no interface of that type"},
    Override{Operation::kSwitch, PLX_RESULT_UNKNOWN_OPCODE, "NOT_SWITCHABLE",
             "the phone's interfaces do not switch (a diagnostic port)"},
    Override{Operation::kSwitch, PLX_RESULT_START_FAILED, "SWITCH_FAILED",
             "the switch request could not be sent"},
    Override{Operation::kCommand, PLX_RESULT_CAPACITY, "REQUEST_TOO_LARGE",
             "the encoded request or its reply does not fit"},
};

const Override* FindOverride(uint32_t code, Operation operation) {
  for (const Override& entry : kOverrides) {
    if (entry.code == code && entry.operation == operation) return &entry;
  }
  return nullptr;
}

const Entry* FindEntry(uint32_t code) {
  for (const Entry& entry : kEntries) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string ResultNames::Name(uint32_t code, Operation operation) {
  if (const Override* entry = FindOverride(code, operation)) return entry->name;
  if (const Entry* entry = FindEntry(code)) return entry->name;
  if (code >= kFirstDecodeCode && code <= kLastDecodeCode) return "DECODE_FAILED";
  return "UNKNOWN_RESULT";
}

std::string ResultNames::Meaning(uint32_t code, Operation operation) {
  if (const Override* entry = FindOverride(code, operation)) return entry->meaning;
  if (const Entry* entry = FindEntry(code)) return entry->meaning;
  if (code >= kFirstDecodeCode && code <= kLastDecodeCode) return "the reply could not be decoded";
  return "a result this program does not know";
}

std::string ResultNames::Describe(uint32_t code, Operation operation) {
  return std::to_string(code) + ": " + Meaning(code, operation) + " (" + Name(code, operation) +
         ")";
}

}  // namespace plxctl
