// A call into another module under a structured-exception frame of its own:
// what it raises comes back as a code, the frames it left are unwound, and
// the thread's exception chain is as it was before the call.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

#include "os/port.h"

namespace plx::os {
namespace {

void* ChainHead() {
  void* head = nullptr;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

struct Raise {
  DWORD code;
  DWORD flags;
  int calls = 0;
};

void RaiseIt(void* context) {
  auto* raise = static_cast<Raise*>(context);
  ++raise->calls;
  ::RaiseException(raise->code, raise->flags, 0, nullptr);
  raise->calls = -1;  // never reached
}

// A guarded call inside a guarded call: the inner one catches, the outer
// one's call returns.
void GuardedRaise(void* context) {
  uint32_t code = 0;
  EXPECT_FALSE(CallGuarded(&RaiseIt, context, &code));
  EXPECT_EQ(code, static_cast<Raise*>(context)->code);
}

void Return(void* context) { ++*static_cast<int*>(context); }

void Throw(void*) { throw std::runtime_error("same runtime"); }

TEST(GuardedCallTest, RaisedExceptionsComeBackAsTheirCode) {
  const struct {
    DWORD code;
    DWORD flags;
  } cases[] = {{0xE0000001, 0},                          // an application's own
               {0xE06D7363, 0},                          // another compiler's C++ throw
               {EXCEPTION_ACCESS_VIOLATION, 0},          // a fault
               {0xE0000002, EXCEPTION_NONCONTINUABLE}};  // one that may not resume
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    void* const head = ChainHead();
    Raise raise{c.code, c.flags};
    uint32_t code = 0;
    EXPECT_FALSE(CallGuarded(&RaiseIt, &raise, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(raise.calls, 1);
    EXPECT_EQ(ChainHead(), head);
  }
}

TEST(GuardedCallTest, CallsThatReturnOrNestOrThrowLeaveTheChainAsItWas) {
  void* const head = ChainHead();
  int returned = 0;
  uint32_t code = 1;
  EXPECT_TRUE(CallGuarded(&Return, &returned, &code));
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ChainHead(), head);

  Raise inner{0xE0000003, 0};
  EXPECT_TRUE(CallGuarded(&GuardedRaise, &inner, &code));
  EXPECT_EQ(ChainHead(), head);

  // This module's own C++ exceptions unwind by their tables, past the frame.
  EXPECT_THROW(CallGuarded(&Throw, nullptr, &code), std::runtime_error);
  EXPECT_EQ(ChainHead(), head);
}

}  // namespace
}  // namespace plx::os
