// A DLL that imports what XP lacks, as the product once did: the XP import
// check must refuse it, naming each such function.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>

extern "C" __declspec(dllexport) ULONGLONG CallsVistaEntries(HANDLE file) {
  ::CancelIoEx(file, nullptr);
  return ::GetTickCount64();
}
