// Parsed copies of initialisation files, each kept while its file is unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/posix/profile_file.h"

namespace plx::os::posix {

// A read must see every edit made before it, yet opening and parsing the
// file on every read costs more than the rest of a settings lookup. One
// stat per read tells whether the copy still matches the file: same device,
// inode, size, and change and modification times to the nanosecond.
class ProfileCache {
 public:
  // The file as it is now; a missing or unreadable file reads as an empty one.
  std::shared_ptr<const ProfileFile> Read(const std::string& path);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};
    bool operator==(const Stamp& other) const;
  };
  struct Copy {
    std::string path;
    Stamp stamp;
    std::shared_ptr<const ProfileFile> file;
  };

  static bool StampOf(const std::string& path, Stamp& stamp);
  static bool SettledBefore(const Stamp& stamp, const timespec& now);
  void Keep(Copy copy);

  std::mutex lock_;           // guards copies_
  std::vector<Copy> copies_;  // most recently parsed first
};

}  // namespace plx::os::posix
