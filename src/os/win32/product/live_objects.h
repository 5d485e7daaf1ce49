// The objects behind the handles that a stack has given out and not taken
// back. A handle the set does not hold is refused instead of dereferenced,
// and a user holds a reference for the length of its call, so that a close
// on another thread never frees the object under it.
#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace plx::os::win32 {

template <typename T>
class LiveObjects {
 public:
  // Makes an object and returns its handle; null when memory runs out.
  template <typename... Args>
  T* Make(Args&&... args) {
    try {
      auto object = std::make_shared<T>(std::forward<Args>(args)...);
      std::lock_guard<std::mutex> hold(lock_);
      objects_.emplace(object.get(), object);
      return object.get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // The object of a live handle, else null.
  std::shared_ptr<T> Find(T* handle) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = objects_.find(handle);
    return found == objects_.end() ? nullptr : found->second;
  }

  // Takes the handle back: later calls with it are refused. The object lives
  // on while a call still uses it.
  std::shared_ptr<T> Take(T* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = objects_.find(handle);
    if (found == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(found->second);
    objects_.erase(found);
    return object;
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<T*, std::shared_ptr<T>> objects_;
};

}  // namespace plx::os::win32
