// The adapter list of the IP helper library, copied into the port's records.
#include <cstring>
#include <memory>
#include <new>

#include "os/win32/product/win32_device_stack.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

// The list as GetAdaptersInfo gives it, in a buffer of its own size.
struct SystemList {
  std::unique_ptr<uint8_t[]> bytes;
  const IP_ADAPTER_INFO* first = nullptr;
};

// The system's texts fill their arrays at most; a longer one is cut.
template <size_t N>
void CopyText(char (&to)[N], const char* from) {
  const size_t length = strnlen(from, N - 1);
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// Windows contract: GetAdaptersInfo answers ERROR_BUFFER_OVERFLOW with the
// size it needs, ERROR_NO_DATA when the computer has no IPv4 adapter. An
// adapter bound between the two calls makes the second one overflow too;
// the caller sees that as a size query and asks again.
uint32_t ReadSystemList(SystemList& list) {
  ULONG size = 0;
  uint32_t result = ::GetAdaptersInfo(nullptr, &size);
  if (result != ERROR_BUFFER_OVERFLOW) return result;
  list.bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!list.bytes) return ERROR_NOT_ENOUGH_MEMORY;
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(list.bytes.get());
  result = ::GetAdaptersInfo(first, &size);
  if (result == ERROR_SUCCESS) list.first = first;
  return result;
}

uint32_t CountOf(const IP_ADAPTER_INFO* adapter) {
  uint32_t count = 0;
  for (; adapter != nullptr; adapter = adapter->Next) ++count;
  return count;
}

void Convert(const IP_ADAPTER_INFO& from, AdapterInfo& to) {
  CopyText(to.adapterName, from.AdapterName);
  CopyText(to.description, from.Description);
  to.index = from.Index;
  to.addressCount = 0;
  for (const IP_ADDR_STRING* address = &from.IpAddressList;
       address != nullptr && to.addressCount < kAdapterAddresses; address = address->Next) {
    CopyText(to.ipAddresses[to.addressCount++], address->IpAddress.String);
  }
  to.dhcpEnabled = from.DhcpEnabled != 0;
  CopyText(to.dhcpServer, from.DhcpServer.IpAddress.String);
}

}  // namespace

uint32_t Win32DeviceStack::GetAdaptersInfo(AdapterInfo* buffer, uint32_t* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  SystemList list;
  const uint32_t result = ReadSystemList(list);
  if (result != ERROR_SUCCESS) return result;
  const uint32_t needed = CountOf(list.first) * sizeof(AdapterInfo);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  AdapterInfo* record = buffer;
  for (const IP_ADAPTER_INFO* adapter = list.first; adapter != nullptr;
       adapter = adapter->Next, ++record) {
    *record = AdapterInfo{};
    Convert(*adapter, *record);
    record->next = adapter->Next != nullptr ? record + 1 : nullptr;
  }
  return ERROR_SUCCESS;
}

}  // namespace plx::os::win32
