// Logging macros: every call site gives its file's tag (a `kLogTag` constant
// in the including .cpp) and its line number.
#pragma once

#include "core/logger.h"
#include "core/supervisor.h"

#define PLX_LOG_INFO(device, ...) \
  ::plx::Supervisor::Instance().GetLogger().Info((device), kLogTag, __LINE__, __VA_ARGS__)
#define PLX_LOG_WARNING(device, ...) \
  ::plx::Supervisor::Instance().GetLogger().Warning((device), kLogTag, __LINE__, __VA_ARGS__)
#define PLX_LOG_ERROR(device, ...) \
  ::plx::Supervisor::Instance().GetLogger().Error((device), kLogTag, __LINE__, __VA_ARGS__)
#define PLX_LOG_ERROR_LAST(device, ...)                                                     \
  ::plx::Supervisor::Instance().GetLogger().ErrorWithLastError((device), kLogTag, __LINE__, \
                                                               __VA_ARGS__)
#define PLX_ASSERT(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) ::plx::Supervisor::Instance().GetLogger().Assert(kLogTag, __LINE__); \
  } while (0)
