// Command database files are written by people, with any editor: the file
// is read whatever its line ends (CR, LF, CR LF), line lengths, quotes and
// NULs, every load of a readable file succeeds, and the records it yields
// encode into the caller's buffer and never past it (one that does not fit
// is refused).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "command/boot_command_db.h"
#include "command/command_exchange.h"
#include "command/field_reader.h"
#include "command/qc_command_db.h"
#include "command/test_command_db.h"
#include "library_directory.h"

namespace {

constexpr char kFileName[] = "fuzz_commands.db";
constexpr uint32_t kProtocolIds[] = {1, 2, 4};  // DADU, R3X, QC
constexpr uint32_t kCapacities[] = {0, 7, 64, 4096};

// The names that the file's lines could give, whichever of CR, LF or NUL
// ends a line: each piece's first field.
std::vector<std::string> CandidateNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size() && names.size() < 64) {
    size_t end = text.find_first_of(std::string("\r\n\0", 3), start);
    if (end == std::string::npos) end = text.size();
    plx::FieldReader fields(std::string_view(text).substr(start, end - start));
    names.push_back(fields.NextText());
    start = end + 1;
  }
  return names;
}

CommandRequest RequestFor(const std::string& name, const std::vector<uint8_t>& data) {
  CommandRequest request{};
  std::memcpy(request.commandName, name.data(), std::min(name.size(), sizeof request.commandName));
  request.data = data.empty() ? nullptr : data.data();
  request.dataLength = static_cast<uint32_t>(data.size());
  request.interfaceType = 2;
  request.timeoutMs = -1;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plx::fuzz::LibraryDirectory::WriteFile(kFileName, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = CandidateNames(text);
  // Request data of a length the file's first byte picks.
  const std::vector<uint8_t> payload(size == 0 ? 0 : data[0] % 40, 0x5A);

  plx::BootCommandDB boot;
  plx::QCCommandDB qc;
  plx::TestCommandDB tests;
  for (plx::CommandDB* db : {static_cast<plx::CommandDB*>(&boot), static_cast<plx::CommandDB*>(&qc),
                             static_cast<plx::CommandDB*>(&tests)}) {
    // A file that is there and readable always loads, whatever it holds.
    if (db->LoadFile(kFileName) != plx::kOk || !db->IsLoaded()) __builtin_trap();
    for (const std::string& name : names) {
      db->GetCommandTimeout(name);
      if (db->Lookup(name) == nullptr) continue;
      const CommandRequest request = RequestFor(name, payload);
      for (uint32_t protocolId : kProtocolIds) {
        for (uint32_t capacity : kCapacities) {
          // At its exact size on the heap, so that a write past it is caught.
          std::vector<uint8_t> buffer(capacity);
          uint32_t length = capacity;
          plx::CommandExchange exchange;
          // A frame that does not fit is refused with the length it needs.
          if (db->Encode(protocolId, buffer.data(), &length, request, exchange) == plx::kOk &&
              length > capacity)
            __builtin_trap();
        }
      }
    }
  }
  return 0;
}
