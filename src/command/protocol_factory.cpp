#include "command/protocol_factory.h"

#include <new>

// Each protocol lives in its own file pair (a default-constructible class
// derived from Protocol). A protocol whose file pair is not in the tree yet
// cannot be made, and its database answers as for a protocol that failed to
// be made.
#if __has_include("command/qc_protocol.h")
#include "command/qc_protocol.h"
#define PLX_HAS_QC_PROTOCOL 1
#endif
#if __has_include("command/dadu_protocol.h")
#include "command/dadu_protocol.h"
#define PLX_HAS_DADU_PROTOCOL 1
#endif
#if __has_include("command/r3x_protocol.h")
#include "command/r3x_protocol.h"
#define PLX_HAS_R3X_PROTOCOL 1
#endif

namespace plx {

std::unique_ptr<Protocol> MakeQCProtocol() {
#ifdef PLX_HAS_QC_PROTOCOL
  return std::unique_ptr<Protocol>(new (std::nothrow) QCProtocol());
#else
  return nullptr;
#endif
}

std::unique_ptr<Protocol> MakeDADUProtocol() {
#ifdef PLX_HAS_DADU_PROTOCOL
  return std::unique_ptr<Protocol>(new (std::nothrow) DADUProtocol());
#else
  return nullptr;
#endif
}

std::unique_ptr<Protocol> MakeR3XProtocol() {
#ifdef PLX_HAS_R3X_PROTOCOL
  return std::unique_ptr<Protocol>(new (std::nothrow) R3XProtocol());
#else
  return nullptr;
#endif
}

}  // namespace plx
