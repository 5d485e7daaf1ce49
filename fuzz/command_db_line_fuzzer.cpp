// Command database files are written by people: any line becomes a record
// or is dropped, and nothing reads past the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command/boot_command_db.h"
#include "command/qc_command_db.h"
#include "command/test_command_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The line on the heap at its exact size, so a read past it is caught.
  const std::string line(reinterpret_cast<const char*>(data), size);
  plx::BootCommandDB boot;
  plx::QCCommandDB qc;
  plx::TestCommandDB tests;
  for (plx::CommandDB* db : {static_cast<plx::CommandDB*>(&boot), static_cast<plx::CommandDB*>(&qc),
                             static_cast<plx::CommandDB*>(&tests)}) {
    db->ParseLine(line);
    db->ParseLine(line);  // the same name again is dropped
    const std::string name = line.substr(0, line.find('|'));
    db->GetCommandTimeout(name);
  }
  return 0;
}
