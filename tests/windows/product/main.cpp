// The product tests end their process at once when the tests are done: under
// Wine, a process that has registered for device notifications sometimes
// crashes while it unloads normally, after every test has passed.
#include <gtest/gtest.h>

#include <cstdio>

#include "os/win32/windows_api.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
