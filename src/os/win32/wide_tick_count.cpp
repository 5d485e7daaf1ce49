#include "os/win32/wide_tick_count.h"

namespace plx::os::win32 {
namespace {

using TickCount64Proc = ULONGLONG(WINAPI*)();

constexpr uint32_t kHalfRange = 0x80000000u;
constexpr int kWrapShift = 32;

TickCount64Proc SystemTickCount64() {
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<TickCount64Proc>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTickCount64")));
}

uint64_t Join(uint64_t wraps, uint32_t tick) { return (wraps << kWrapShift) | tick; }

}  // namespace

// Constant-initialised state, no guarded statics: the runtime may call this
// before the library's own initialisers have run, and from any thread.
ULONGLONG WINAPI WideTickCount::Now() {
  static std::atomic<bool> lookedUp{false};
  static std::atomic<TickCount64Proc> system{nullptr};
  static std::atomic<uint64_t> state{0};
  if (!lookedUp.load(std::memory_order_acquire)) {
    system.store(SystemTickCount64());
    lookedUp.store(true, std::memory_order_release);
  }
  if (const TickCount64Proc found = system.load()) return found();
  return Widen(state, ::GetTickCount());
}

// Ticks of two threads are at most moments apart, never half the range: a
// step back of more than half is a wrap, a step forward of more than half a
// tick read before one.
uint64_t WideTickCount::Widen(std::atomic<uint64_t>& state, uint32_t tick) {
  uint64_t seen = state.load();
  for (;;) {
    const uint64_t wraps = seen >> kWrapShift;
    const auto latest = static_cast<uint32_t>(seen);
    uint64_t widened = Join(wraps, tick);
    if (tick < latest && latest - tick >= kHalfRange) {
      widened = Join(wraps + 1, tick);
    } else if (tick < latest) {
      return widened;
    } else if (tick - latest >= kHalfRange && wraps != 0) {
      return Join(wraps - 1, tick);
    }
    if (state.compare_exchange_weak(seen, widened)) return widened;
  }
}

}  // namespace plx::os::win32

// The runtime's calls go through kernel32's import slot of GetTickCount64;
// defined here, the slot is the library's own and the import table names no
// GetTickCount64.
#if defined(__i386__)
extern "C" {
ULONGLONG(WINAPI* plx_GetTickCount64Slot)
() __asm__("__imp__GetTickCount64@0") = &plx::os::win32::WideTickCount::Now;
}
#endif
