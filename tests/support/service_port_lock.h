// Tests that run or need the absence of the local switching service take
// its port, 127.0.0.1 port 12000, for themselves: this lock, held across
// test processes, makes them take turns.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace plx::test {

class ServicePortLock {
 public:
#ifdef _WIN32
  ServicePortLock() : mutex_(::CreateMutexA(nullptr, FALSE, "plx_switching_service_port")) {
    if (mutex_ != nullptr) ::WaitForSingleObject(mutex_, INFINITE);
  }
  ~ServicePortLock() {
    if (mutex_ == nullptr) return;
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
#else
  ServicePortLock() : fd_(::open("/tmp/plx_switching_service_port.lock", O_RDWR | O_CREAT, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServicePortLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }
#endif
  ServicePortLock(const ServicePortLock&) = delete;
  ServicePortLock& operator=(const ServicePortLock&) = delete;

 private:
#ifdef _WIN32
  HANDLE mutex_;
#else
  int fd_;
#endif
};

}  // namespace plx::test
