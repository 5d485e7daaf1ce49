#include "os/posix/profile_cache.h"

#include <sys/stat.h>

namespace plx::os::posix {
namespace {

// Files whose times are coarser than the clock (a kernel tick, two seconds
// on FAT) can take a second edit within one step of their time that keeps
// every field of the stamp. A copy is kept only of a file last modified and
// changed longer ago than that, so that any later edit moves its times.
constexpr std::time_t kSettleSeconds = 2;
constexpr std::size_t kMaxCopies = 4;  // the settings and the shared configuration, with room

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ProfileCache::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

std::shared_ptr<const ProfileFile> ProfileCache::Read(const std::string& path) {
  // Taken before the file is read: an edit made while it is read then shows
  // as a changed stamp at the next read, never as a copy that looks current.
  Stamp stamp;
  if (!StampOf(path, stamp)) return std::make_shared<const ProfileFile>();
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Copy& copy : copies_) {
      if (copy.path == path && copy.stamp == stamp) return copy.file;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  auto file = std::make_shared<const ProfileFile>(ProfileFile::Read(path));
  if (SettledBefore(stamp, now)) Keep({path, stamp, file});
  return file;
}

bool ProfileCache::StampOf(const std::string& path, Stamp& stamp) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  stamp.changed = status.st_ctim;
  return true;
}

bool ProfileCache::SettledBefore(const Stamp& stamp, const timespec& now) {
  return stamp.modified.tv_sec + kSettleSeconds < now.tv_sec &&
         stamp.changed.tv_sec + kSettleSeconds < now.tv_sec;
}

void ProfileCache::Keep(Copy copy) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(copies_, [&](const Copy& kept) { return kept.path == copy.path; });
  if (copies_.size() >= kMaxCopies) copies_.pop_back();
  copies_.insert(copies_.begin(), std::move(copy));
}

}  // namespace plx::os::posix
