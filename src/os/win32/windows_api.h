// The one way into the Windows headers. Everything else in the library goes
// through os/port.h; only files of os/win32/ include this header.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// The order matters: winsock2.h before windows.h, which would otherwise pull
// in the old winsock.h; mmsystem.h needs the types of windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
// The device services: device-change records, the configuration manager,
// SetupAPI and the shell's folders.
#include <dbt.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <shlobj.h>
// clang-format on

// These macros would rename the port's own hooks (GetMessage -> GetMessageA)
// in this build only, so the hooks would no longer link with the portable
// code. The files here call the A functions by their real names.
#undef CreateEvent
#undef DispatchMessage
#undef GetMessage
#undef GetPrivateProfileSection
#undef GetPrivateProfileSectionNames
#undef GetPrivateProfileString
#undef GetSystemDirectory
#undef PostMessage
#undef RegisterWindowMessage
#undef SendMessage
