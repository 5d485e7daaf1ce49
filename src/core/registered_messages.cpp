/*
 * Builds the table of message numbers on the first call, under C++'s one-time static
 * initialization, and returns that same table afterwards.
 */
#include "core/registered_messages.h"

#include "os/port.h"
#include "plx/plx_core.h"

namespace plx {

const RegisteredMessages& RegisteredMessages::Get() {
  // Filled by position: this order must match the order of the struct's fields.
  static const RegisteredMessages messages = {
      os::RegisterWindowMessage(PLX_MSG_INTERFACE_ARRIVAL),
      os::RegisterWindowMessage(PLX_MSG_INTERFACE_REMOVAL),
      os::RegisterWindowMessage(PLX_MSG_PROGRESS),
      os::RegisterWindowMessage(PLX_MSG_STATUS),
      os::RegisterWindowMessage(PLX_MSG_CORE_NOTIFICATION),
      os::RegisterWindowMessage(PLX_MSG_CORE_REGCALLBACK),
      os::RegisterWindowMessage(PLX_MSG_CORE_POSTPONE),
      os::RegisterWindowMessage(PLX_MSG_CORE_GC),
  };
  return messages;
}

}  // namespace plx
