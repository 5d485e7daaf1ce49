// Settings files are written by people: every read stays inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "library_directory.h"
#include "os/port.h"

namespace {

// In the process's library directory, which goes at exit.
const std::string& Path() {
  static const std::string path = plx::fuzz::LibraryDirectory::Path() + "profile.ini";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FILE* file = std::fopen(Path().c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  char small[7];
  char large[300];
  for (char* buffer : {small, large}) {
    const uint32_t room = buffer == small ? sizeof small : sizeof large;
    plx::os::GetPrivateProfileString("DEVICEID", "Mode", "d", buffer, room, Path());
    plx::os::GetPrivateProfileString("DEVICEID", nullptr, "", buffer, room, Path());
    plx::os::GetPrivateProfileSection("HISTORY", buffer, room, Path());
    plx::os::GetPrivateProfileSectionNames(buffer, room, Path());
  }
  return 0;
}
