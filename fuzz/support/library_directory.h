// The library directory of one fuzz process: plx_core.log, plx_core.ini and
// the command databases go there instead of beside the fuzzer's binary. It
// is made empty when the process starts, the log is cut back to nothing
// whenever it grows past a bound (a long run would otherwise fill memory or
// the disk and slow every line's flush), and the directory goes at a normal
// exit (kept when $PLX_FUZZ_KEEP_LIBRARY_DIRECTORY is set). A crash leaves
// it, with the log's last lines, for the reader.
#pragma once

#include <string>

namespace plx::fuzz {

class LibraryDirectory {
 public:
  // The directory, ending with '/'. Under $PLX_FUZZ_LIBRARY_PARENT, else
  // /dev/shm, else the system's temporary directory.
  static const std::string& Path();
  // Writes `size` bytes as the file `name` in the directory.
  static void WriteFile(const std::string& name, const void* data, size_t size);
};

}  // namespace plx::fuzz
