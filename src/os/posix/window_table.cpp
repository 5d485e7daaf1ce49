#include "os/posix/window_table.h"

namespace plx::os::posix {

WindowTable& WindowTable::Instance() {
  static WindowTable* const table = new WindowTable;
  return *table;
}

WindowHandle WindowTable::Insert(const std::shared_ptr<WindowRecord>& record) {
  std::lock_guard lock(mutex_);
  record->handle = ++lastHandle_;
  windows_.emplace(record->handle, record);
  return record->handle;
}

std::shared_ptr<WindowRecord> WindowTable::Find(WindowHandle handle) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(handle);
  return it == windows_.end() ? nullptr : it->second;
}

void WindowTable::Erase(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  windows_.erase(handle);
}

}  // namespace plx::os::posix
