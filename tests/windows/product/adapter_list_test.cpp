// The adapter list of the product's device stack against the IP helper's
// own answer under Wine: the size query, a buffer one record short, and the
// records of every adapter the system lists, linked in its order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/win32/product/win32_device_stack.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {
namespace {

// The system's own list, for comparison: the adapters' names in order.
std::vector<std::string> SystemAdapterNames() {
  ULONG size = 0;
  if (::GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return {};
  std::vector<uint8_t> bytes(size);
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(bytes.data());
  if (::GetAdaptersInfo(first, &size) != ERROR_SUCCESS) return {};
  std::vector<std::string> names;
  for (const IP_ADAPTER_INFO* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    names.push_back(adapter->AdapterName);
  }
  return names;
}

TEST(AdapterListTest, SizeQueryThenTheRecordsOfTheSystemsAdapters) {
  Win32DeviceStack stack;
  EXPECT_EQ(stack.GetAdaptersInfo(nullptr, nullptr),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  const std::vector<std::string> expected = SystemAdapterNames();
  uint32_t size = 0;
  const uint32_t query = stack.GetAdaptersInfo(nullptr, &size);
  if (expected.empty()) {
    EXPECT_EQ(query, kErrorNoData);
    return;
  }
  ASSERT_EQ(query, kErrorBufferOverflow);
  ASSERT_EQ(size, expected.size() * sizeof(AdapterInfo));
  std::vector<AdapterInfo> records(expected.size());
  uint32_t shortSize = size - 1;
  EXPECT_EQ(stack.GetAdaptersInfo(records.data(), &shortSize), kErrorBufferOverflow);
  EXPECT_EQ(shortSize, size);
  ASSERT_EQ(stack.GetAdaptersInfo(records.data(), &size), 0u);
  std::vector<std::string> names;
  for (const AdapterInfo* record = records.data(); record != nullptr; record = record->next) {
    names.emplace_back(record->adapterName);
    EXPECT_GE(record->addressCount, 1u);
    EXPECT_LE(std::strlen(record->ipAddresses[0]), kIpAddressTextSize - 1);
  }
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace plx::os::win32
