#pragma once
// The program's records on the library's logger "HX"; nothing is formatted unless the level is on.

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdio>

#include "core/HXLog.h"

template <class... Args>
void logAt(const log4cxx::LevelPtr& level, const char* format, Args... args) {
  const log4cxx::LoggerPtr& logger = hxLogger();
  if (!logger->isEnabledFor(level)) return;
  char text[1024];
  if constexpr (sizeof...(Args) == 0)
    std::snprintf(text, sizeof text, "%s", format);
  else
    std::snprintf(text, sizeof text, format, args...);
  logger->forcedLog(level, text, LOG4CXX_LOCATION);
}
#define FW_INFO(...) logAt(log4cxx::Level::getInfo(), __VA_ARGS__)
#define FW_ERROR(...) logAt(log4cxx::Level::getError(), __VA_ARGS__)

// The registry set-up of the camera's interfaces and the check of the plug-in's set-up.
int CheckMFT0();
int AddMFT0Filter();
int AddHideCamKey(const char16_t* interfaceId);
int UpdateRegistry(bool notHideRgb);
