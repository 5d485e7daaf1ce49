#include "result_names.h"

#include <array>

#include "plx/plx_core.h"
#include "plx/plx_lab.h"

namespace plxctl {
namespace {

// Codes of the interfaces and the command layer; the header names the
// entry's own.
constexpr uint32_t kEncodeFailed = 6;
constexpr uint32_t kOpenFailed = 9;
constexpr uint32_t kReadTimeout = 10;
constexpr uint32_t kReadFailed = 11;
constexpr uint32_t kWriteFailed = 13;
constexpr uint32_t kNoRequestProtocol = 14;
constexpr uint32_t kBadReply = 15;
constexpr uint32_t kDatabaseNotLoaded = 16;
constexpr uint32_t kNoBootCommand = 17;
constexpr uint32_t kDataLengthMismatch = 18;
constexpr uint32_t kTestReplyFailed = 20;
constexpr uint32_t kWrongSequence = 21;
constexpr uint32_t kTestCommandFailed = 22;
constexpr uint32_t kRejectedCommand = 23;
constexpr uint32_t kRejectedParameters = 24;
constexpr uint32_t kRejectedLength = 25;
constexpr uint32_t kRejectedInMode = 26;
constexpr uint32_t kRejectedLocked = 27;
constexpr uint32_t kBootLoaderError = 28;
constexpr uint32_t kWrongReplyName = 29;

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
    Entry{kOpenFailed, "OPEN_FAILED", "the interface could not be opened or connected"},
    Entry{kReadTimeout, "READ_TIMEOUT", "the read timed out: the phone sent nothing in time"},
    Entry{kReadFailed, "READ_FAILED", "the read failed or timed out"},
    Entry{kWriteFailed, "WRITE_FAILED", "the write failed or timed out"},
    Entry{kNoRequestProtocol, "NO_REQUEST_PROTOCOL", "no protocol encodes the request"},
    Entry{kBadReply, "BAD_REPLY",
          "the reply could not be read: no protocol for it, or not an answer it knows"},
    Entry{kDatabaseNotLoaded, "DATABASE_NOT_LOADED", "the command database did not load"},
    Entry{kNoBootCommand, "NO_BOOT_COMMAND", "no boot command of that name"},
    Entry{kDataLengthMismatch, "DATA_LENGTH_MISMATCH",
          "the data's length is not the command's fixed length"},
    Entry{PLX_RESULT_CAPACITY, "PLX_RESULT_CAPACITY", "the buffer is too small"},
    Entry{kTestReplyFailed, "TEST_REPLY_FAILED",
          "the test command's reply is short or carries a failure status"},
    Entry{kWrongSequence, "WRONG_SEQUENCE", "the reply answers another request"},
    Entry{kTestCommandFailed, "TEST_COMMAND_FAILED",
          "the phone ran the test command and failed it"},
    Entry{kRejectedCommand, "REJECTED_COMMAND", "the phone rejected the command"},
    Entry{kRejectedParameters, "REJECTED_PARAMETERS",
          "the phone rejected the command's parameters"},
    Entry{kRejectedLength, "REJECTED_LENGTH", "the phone rejected the request's length"},
    Entry{kRejectedInMode, "REJECTED_IN_MODE", "the phone does not take the command in its mode"},
    Entry{kRejectedLocked, "REJECTED_LOCKED", "the phone wants its security code first"},
    Entry{kBootLoaderError, "BOOT_LOADER_ERROR", "the boot loader answered with an error"},
    Entry{kWrongReplyName, "WRONG_REPLY_NAME", "the boot loader's reply names another command"},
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
    Override{Operation::kCommand, PLX_RESULT_UNKNOWN_OPCODE, "NOT_AN_IO_INTERFACE",
             "the interface carries no reads and writes (a storage interface)"},
    Override{Operation::kCommand, PLX_RESULT_START_FAILED, "NO_COMMAND_DATABASE",
             "no command database for that interface type"},
    Override{Operation::kCommand, PLX_RESULT_NO_INTERFACE_TYPE, "NO_INTERFACE",
             "the device has no interface of that type, or it could not be opened"},
    Override{Operation::kCommand, PLX_RESULT_CAPACITY, "REQUEST_TOO_LARGE",
             "the encoded request or its reply does not fit"},
    Override{Operation::kTransfer, PLX_RESULT_UNKNOWN_OPCODE, "NOT_AN_IO_INTERFACE",
             "the interface carries no reads and writes (a storage interface)"},
    Override{Operation::kTransfer, PLX_RESULT_NO_DEVICE, "PLX_RESULT_NO_DEVICE",
             "no such device, or it has no interface of that type"},
    Override{Operation::kTransfer, PLX_RESULT_START_FAILED, "OPEN_FAILED",
             "the interface could not be opened"},
    Override{Operation::kTransfer, kEncodeFailed, "DATA_TOO_LONG",
             "more bytes than one transfer of the interface takes"},
    Override{Operation::kTransfer, PLX_RESULT_NO_INTERFACE_TYPE, "PLX_RESULT_NO_INTERFACE_TYPE",
             "the interface type is 0, or the interface could not be opened"},
    Override{Operation::kSwitch, PLX_RESULT_UNKNOWN_OPCODE, "NOT_SWITCHABLE",
             "the last interface asked does not switch (a diagnostic port, no switch driver)"},
    Override{Operation::kSwitch, PLX_RESULT_START_FAILED, "SWITCH_FAILED",
             "the switch request could not be sent"},
};

// The lab's C API (plx_lab.h).
constexpr std::array kLabEntries = {
    Entry{PLX_LAB_OK, "PLX_LAB_OK", "success"},
    Entry{PLX_LAB_E_ARGUMENT, "PLX_LAB_E_ARGUMENT", "a value out of range"},
    Entry{PLX_LAB_E_LAB_FILE, "PLX_LAB_E_LAB_FILE", "the lab file is refused"},
    Entry{PLX_LAB_E_NO_PORT, "PLX_LAB_E_NO_PORT", "no such port path"},
    Entry{PLX_LAB_E_PORT_BUSY, "PLX_LAB_E_PORT_BUSY", "something is plugged there already"},
    Entry{PLX_LAB_E_PORT_EMPTY, "PLX_LAB_E_PORT_EMPTY", "no phone on that port"},
    Entry{PLX_LAB_E_NO_MODEL, "PLX_LAB_E_NO_MODEL", "the lab has no model of that name"},
    Entry{PLX_LAB_E_NO_MODE, "PLX_LAB_E_NO_MODE", "the model has no such mode"},
    Entry{PLX_LAB_E_NO_INTERFACE, "PLX_LAB_E_NO_INTERFACE", "the phone has no such function now"},
    Entry{PLX_LAB_E_BUFFER, "PLX_LAB_E_BUFFER", "the buffer is too small"},
    Entry{PLX_LAB_E_NOT_ACTIVE, "PLX_LAB_E_NOT_ACTIVE", "the library runs on another device stack"},
    Entry{PLX_LAB_E_TIMEOUT, "PLX_LAB_E_TIMEOUT", "the lab is still busy"},
    Entry{PLX_LAB_E_NOTHING_HELD, "PLX_LAB_E_NOTHING_HELD", "the driver held no request"},
    Entry{PLX_LAB_E_PORT_IN_USE, "PLX_LAB_E_PORT_IN_USE",
          "another program listens on the service's port"},
};

constexpr Entry kUnknown{0, "UNKNOWN_RESULT", "a result this program does not know"};

template <typename Table>
const Entry* Find(const Table& table, uint32_t code) {
  for (const Entry& entry : table) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

Entry Lookup(uint32_t code, Operation operation) {
  if (operation == Operation::kLab) {
    const Entry* entry = Find(kLabEntries, code);
    return entry != nullptr ? *entry : kUnknown;
  }
  for (const Override& entry : kOverrides) {
    if (entry.code == code && entry.operation == operation) {
      return {code, entry.name, entry.meaning};
    }
  }
  const Entry* entry = Find(kEntries, code);
  return entry != nullptr ? *entry : kUnknown;
}

}  // namespace

std::string ResultNames::Name(uint32_t code, Operation operation) {
  return Lookup(code, operation).name;
}

std::string ResultNames::Meaning(uint32_t code, Operation operation) {
  return Lookup(code, operation).meaning;
}

std::string ResultNames::Describe(uint32_t code, Operation operation) {
  return std::to_string(code) + ": " + Meaning(code, operation) + " (" + Name(code, operation) +
         ")";
}

}  // namespace plxctl
