#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/session.h"

namespace plx {

// Finds a live session and holds one reference on it until Release or the
// end of the iterator's scope, so that it cannot be destroyed while in use.
class SessionIterator {
 public:
  SessionIterator() = default;
  ~SessionIterator() { Release(); }
  SessionIterator(const SessionIterator&) = delete;
  SessionIterator& operator=(const SessionIterator&) = delete;

  bool FindById(uint16_t deviceId);
  bool FindByKey(const std::string& deviceKey);
  bool FindByInterface(const std::string& devicePath);
  Session* Get();
  void Release();

 private:
  std::shared_ptr<Session> held_;  // owns one reference while set
};

}  // namespace plx
