// A structured-exception frame around a call into another module. mingw g++
// has no __try/__except, so on i686 the frame is put on the fs:[0] chain by
// hand; its handler unwinds the frames above it and resumes after the call.
#include "os/port.h"
#include "os/win32/windows_api.h"

namespace plx::os {

#if defined(__i386__)
namespace {

// The registration record must come first: the system reads `next` and
// `handler` at the address on the chain, and the handler finds the rest of
// the frame from that address.
struct GuardFrame {
  GuardFrame* next;
  void* handler;
  void* resume[5];  // __builtin_setjmp's buffer
  DWORD code;
};

GuardFrame* ChainHead() {
  GuardFrame* head = nullptr;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetChainHead(GuardFrame* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* record, void* establisher,
                                                      CONTEXT*, void*) {
  // Unwinding for a handler further down: nothing of ours to clean up.
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
    return ExceptionContinueSearch;
  }
  auto* frame = static_cast<GuardFrame*>(establisher);
  frame->code = record->ExceptionCode;
  // Lets the frames above ours run their own unwind handlers and leaves ours
  // at the head of the chain; then back to the guard, on the guard's stack.
  ::RtlUnwind(frame, nullptr, record, nullptr);
  __builtin_longjmp(frame->resume, 1);
}

// Takes the frame off the chain however the call leaves, a C++ exception of
// this module's own runtime included (that unwinds without the chain).
struct Registration {
  GuardFrame& frame;
  explicit Registration(GuardFrame& guard) : frame(guard) {
    frame.next = ChainHead();
    SetChainHead(&frame);
  }
  ~Registration() { SetChainHead(frame.next); }
};

__attribute__((noinline)) void CallRegistered(GuardedCall call, void* context, GuardFrame& frame) {
  Registration registration(frame);
  call(context);
}

}  // namespace

bool CallGuarded(GuardedCall call, void* context, uint32_t* exceptionCode) {
  GuardFrame frame{};
  frame.handler = reinterpret_cast<void*>(&GuardHandler);
  if (exceptionCode != nullptr) *exceptionCode = 0;
  if (__builtin_setjmp(frame.resume) != 0) {
    // Resumed by the handler: RtlUnwind left our frame at the head.
    SetChainHead(frame.next);
    if (exceptionCode != nullptr) *exceptionCode = frame.code;
    return false;
  }
  CallRegistered(call, context, frame);
  return true;
}

#else

// Other targets unwind by tables that the system dispatches through; the call
// is made directly.
bool CallGuarded(GuardedCall call, void* context, uint32_t* exceptionCode) {
  if (exceptionCode != nullptr) *exceptionCode = 0;
  call(context);
  return true;
}

#endif

}  // namespace plx::os
