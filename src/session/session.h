#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/device_event.h"

namespace plx {

class CInterface;

// One attached device. Reference counted: the device holds the first
// reference, every SessionIterator one more; at 0 the session is dead and
// the "gc" thread has the SessionMgr destroy it.
class Session {
 public:
  Session() = default;
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual bool OnInterfaceArrival(DeviceEvent* event) = 0;
  virtual uint32_t OnInterfaceRemoval(DeviceEvent* event) = 0;
  // Shared so that a host call keeps the object alive if the phone leaves.
  virtual std::shared_ptr<CInterface> GetInterface(uint32_t interfaceType) = 0;
  virtual std::shared_ptr<CInterface> FindInterface(const std::string& devicePath) = 0;
  // Every interface object the session holds now.
  virtual std::vector<std::shared_ptr<CInterface>> GetInterfaces() = 0;
  virtual std::string GetDeviceKey() = 0;
  virtual std::string GetPidText() = 0;
  virtual void OnTimer(PostponedEvent* event) {}

  bool AddRef();
  void Release();
  // The device drops its own reference: its last interface has gone. From
  // here on nothing pins the session anew, so a phone that comes back
  // while a host call still holds it gets a session of its own instead of
  // one that is reaped under its interfaces.
  void Leave();
  bool IsDead();
  // Set once the device's last interface has gone, before the session lets
  // go of it: the session takes no further interface, so that a phone
  // plugged into the same port meanwhile gets a session of its own.
  void MarkLeaving();
  bool IsLeaving();
  uint16_t GetId() const { return deviceId_; }
  uint32_t GetStamp() const { return stamp_; }
  // A stamp that no other session of this process has had: several
  // sessions are often made within one tick, and the reaping goes by it.
  static uint32_t NextStamp();
  // Copies: the "usb" thread may change the texts while a host reads them.
  std::string GetProductText() const;
  std::string GetPathText() const;

 protected:
  // Written by the derived session while it sets itself up.
  uint16_t deviceId_ = PLX_NO_DEVICE_ID;
  uint32_t stamp_ = NextStamp();
  void SetProductText(std::string text);
  void SetPathText(std::string text);
  // A removal finds its session only through the paths named here (once the
  // session is in the SessionMgr). Not under the session's own locks: the
  // list lock comes first.
  void IndexPath(const std::string& devicePath);
  void UnindexPath(const std::string& devicePath);

 private:
  mutable std::mutex textLock_;  // guards the two texts
  std::string productText_;
  std::string pathText_;       // the most recently arrived interface's path
  std::recursive_mutex lock_;  // guards refCount_, left_, dead_ and leaving_
  int32_t refCount_ = 1;
  bool left_ = false;
  bool dead_ = false;
  bool leaving_ = false;
};

}  // namespace plx
