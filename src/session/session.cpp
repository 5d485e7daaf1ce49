#include "session/session.h"

#include <atomic>

#include "core/log.h"
#include "core/registered_messages.h"
#include "session/session_mgr.h"

namespace plx {
namespace {
constexpr char kLogTag[] = "session";
}  // namespace

Session::~Session() = default;

uint32_t Session::NextStamp() {
  static std::atomic<uint32_t> last{0};
  return ++last;
}

void Session::IndexPath(const std::string& devicePath) {
  Supervisor::Instance().GetSessionMgr().IndexPath(*this, devicePath);
}

void Session::UnindexPath(const std::string& devicePath) {
  Supervisor::Instance().GetSessionMgr().UnindexPath(*this, devicePath);
}

bool Session::AddRef() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (dead_ || left_) return false;
  ++refCount_;
  return true;
}

void Session::Release() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (refCount_-- != 1) return;
    PLX_LOG_INFO(deviceId_, "rc = 0");
    dead_ = true;
  }
  Supervisor::Instance().GetSessionMgr().OnSessionDead(*this);
  Supervisor::Instance().GetDispatcher().Post(RegisteredMessages::Get().gc, deviceId_, stamp_,
                                              false, true);
}

void Session::Leave() {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (left_) return;
    left_ = true;
  }
  Release();
}

std::string Session::GetProductText() const {
  std::lock_guard<std::mutex> lock(textLock_);
  return productText_;
}

std::string Session::GetPathText() const {
  std::lock_guard<std::mutex> lock(textLock_);
  return pathText_;
}

void Session::SetProductText(std::string text) {
  std::lock_guard<std::mutex> lock(textLock_);
  productText_ = std::move(text);
}

void Session::SetPathText(std::string text) {
  std::lock_guard<std::mutex> lock(textLock_);
  pathText_ = std::move(text);
}

bool Session::IsDead() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return dead_;
}

void Session::MarkLeaving() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  leaving_ = true;
}

bool Session::IsLeaving() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return leaving_;
}

}  // namespace plx
