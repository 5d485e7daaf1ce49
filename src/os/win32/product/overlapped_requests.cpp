#include "os/win32/product/overlapped_requests.h"

#include <algorithm>
#include <new>

namespace plx::os::win32 {

std::shared_ptr<OverlappedRequests::Request> OverlappedRequests::Start(const Overlapped* key,
                                                                       HANDLE event) {
  try {
    auto request = std::make_shared<Request>();
    request->key = key;
    request->thread = ::GetCurrentThreadId();
    request->overlapped.hEvent = event;
    std::lock_guard<std::mutex> hold(lock_);
    Prune();
    for (const auto& older : requests_) {
      if (older->key == key) older->replaced = true;
    }
    requests_.push_back(request);
    return request;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void OverlappedRequests::Refuse(Request& request, DWORD error) {
  std::lock_guard<std::mutex> hold(lock_);
  request.refusal = error;
}

std::shared_ptr<OverlappedRequests::Request> OverlappedRequests::Find(const Overlapped* key) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = std::find_if(requests_.rbegin(), requests_.rend(),
                                  [key](const auto& request) { return request->key == key; });
  return found == requests_.rend() ? nullptr : *found;
}

DWORD OverlappedRequests::RefusalOf(const Request& request) const {
  std::lock_guard<std::mutex> hold(lock_);
  return request.refusal;
}

void OverlappedRequests::Collect(Request& request) {
  std::lock_guard<std::mutex> hold(lock_);
  request.collected = true;
}

std::vector<std::shared_ptr<OverlappedRequests::Request>> OverlappedRequests::RunningOf(
    DWORD thread) const {
  std::vector<std::shared_ptr<Request>> running;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& request : requests_) {
    if (request->thread == thread && IsRunning(*request)) running.push_back(request);
  }
  return running;
}

std::vector<std::shared_ptr<OverlappedRequests::Request>> OverlappedRequests::Running() const {
  std::vector<std::shared_ptr<Request>> running;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& request : requests_) {
    if (IsRunning(*request)) running.push_back(request);
  }
  return running;
}

// The system sets Internal to STATUS_PENDING when the request starts and to
// the final status when it completes, from any thread.
bool OverlappedRequests::IsRunning(const Request& request) {
  const volatile ULONG_PTR& status = request.overlapped.Internal;
  return request.refusal == ERROR_SUCCESS && status == STATUS_PENDING;
}

void OverlappedRequests::Prune() {
  std::erase_if(requests_, [](const auto& request) {
    return !IsRunning(*request) && (request->replaced || request->collected);
  });
}

}  // namespace plx::os::win32
