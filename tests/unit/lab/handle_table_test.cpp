// The lab's table of open handles: a number finds only its own object, a
// closed number stays invalid when its slot is used again, numbers stay
// below the limit the handle values have room for, and a full table refuses.
#include "lab/stack/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

struct Object {
  std::atomic<uintptr_t> number{0};  // the number the table gave it, once it has one
};

using Table = HandleTable<Object>;
constexpr uintptr_t kRoomy = uintptr_t{1} << 29;  // the room of a 32-bit handle value

uintptr_t AddNew(Table& table, std::shared_ptr<Object>* made = nullptr) {
  auto object = std::make_shared<Object>();
  const uintptr_t number = table.Add(object);
  object->number = number;
  if (made != nullptr) *made = object;
  return number;
}

TEST(HandleTableTest, ANumberFindsItsOwnObjectUntilItIsRemoved) {
  Table table(kRoomy);
  std::shared_ptr<Object> first, second;
  const uintptr_t a = AddNew(table, &first);
  const uintptr_t b = AddNew(table, &second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.Find(a), first);
  EXPECT_EQ(table.Find(b), second);
  EXPECT_EQ(table.Remove(a), first);
  EXPECT_EQ(table.Find(a), nullptr);
  EXPECT_EQ(table.Remove(a), nullptr);
  EXPECT_EQ(table.Find(b), second);
  for (uintptr_t never : {uintptr_t{0}, b + 1, b + Table::kSlots, ~uintptr_t{0}})
    EXPECT_EQ(table.Find(never), nullptr) << never;
  EXPECT_EQ(table.All(), std::vector<std::shared_ptr<Object>>{second});
}

// A stale value must not reach the object that took its slot.
TEST(HandleTableTest, AClosedNumberStaysInvalidWhileItsSlotIsUsedAgain) {
  Table table(kRoomy);
  const uintptr_t closed = AddNew(table);
  table.Remove(closed);
  std::shared_ptr<Object> next;
  const uintptr_t reused = AddNew(table, &next);
  EXPECT_EQ((reused - 1) % Table::kSlots, (closed - 1) % Table::kSlots);  // the same slot
  EXPECT_NE(reused, closed);
  EXPECT_EQ(table.Find(closed), nullptr);
  EXPECT_EQ(table.Find(reused), next);
}

// The numbers of one slot cycle through its generations without leaving
// the room of the handle values.
TEST(HandleTableTest, NumbersStayBelowTheLimitAsGenerationsWrap) {
  constexpr uintptr_t kGenerations = 3;
  const uintptr_t limit = kGenerations * Table::kSlots + 1;
  Table table(limit);
  std::vector<uintptr_t> seen;
  for (uintptr_t round = 0; round < 2 * kGenerations; ++round) {
    const uintptr_t number = AddNew(table);
    ASSERT_NE(number, 0u);
    EXPECT_LT(number, limit);
    seen.push_back(number);
    table.Remove(number);
  }
  for (uintptr_t round = 0; round < kGenerations; ++round) {
    EXPECT_EQ(seen[round], seen[round + kGenerations]) << round;
    EXPECT_NE(seen[round], seen[(round + 1) % kGenerations]) << round;
  }
}

TEST(HandleTableTest, AFullTableRefusesUntilAHandleCloses) {
  Table table(kRoomy);
  std::vector<uintptr_t> numbers;
  for (uintptr_t i = 0; i < Table::kSlots; ++i) numbers.push_back(AddNew(table));
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 0u), 0);
  EXPECT_EQ(AddNew(table), 0u);
  table.Remove(numbers[7]);
  const uintptr_t again = AddNew(table);
  EXPECT_NE(again, 0u);
  EXPECT_NE(table.Find(again), nullptr);
  EXPECT_EQ(table.All().size(), Table::kSlots);
}

// One thread closes and opens handles while others look numbers up: a
// lookup gives the object of that very number or nothing.
TEST(HandleTableTest, LookupsBesideClosesFindOnlyTheirOwnNumbersObject) {
  Table table(kRoomy);
  std::atomic<uintptr_t> current{AddNew(table)};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const uintptr_t number = current.load();
        std::shared_ptr<Object> found = table.Find(number);
        const uintptr_t given = found != nullptr ? found->number.load() : 0;
        if (given != 0 && given != number) ++wrong;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    const uintptr_t old = current.load();
    current = AddNew(table);
    table.Remove(old);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

// Through the stack: a closed file's handle stays invalid when the next open
// takes its slot, and set and file handles never name each other.
TEST_F(LabTest, HandleValuesNameOnlyWhatTheyWereGivenFor) {
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  const std::string path = OnePath(kComPortClass);
  os::DeviceHandle closed = Open(path);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(lab.CloseDevice(closed));
  os::DeviceHandle open = Open(path);
  ASSERT_NE(open, nullptr);
  EXPECT_NE(open, closed);
  os::Dcb dcb;
  EXPECT_FALSE(lab.GetCommState(closed, &dcb));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidHandle);
  EXPECT_FALSE(lab.CloseDevice(closed));
  EXPECT_TRUE(lab.GetCommState(open, &dcb));

  os::DeviceInfoSet set =
      lab.GetClassDevs(&kComPortClass, nullptr, 0, os::kDigcfPresent | os::kDigcfDeviceInterface);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(lab.CloseDevice(reinterpret_cast<os::DeviceHandle>(set)));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidHandle);
  EXPECT_FALSE(lab.DestroyDeviceInfoList(reinterpret_cast<os::DeviceInfoSet>(open)));
  EXPECT_EQ(os::LastError(), os::kErrorInvalidHandle);
  EXPECT_TRUE(lab.DestroyDeviceInfoList(set));
  EXPECT_TRUE(lab.CloseDevice(open));
}

}  // namespace
}  // namespace plx::lab::testing
