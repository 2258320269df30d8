/*
 * Wraps a log4cxx call in a macro, so that the text expression is evaluated only after the level
 * check has passed.
 */
#pragma once
// Records of the image file code: formatted only when the logger has the level enabled.

#include <log4cxx/logger.h>

#include <string>

#include "core/HXLog.h"

// LEVEL is pasted onto get, so it must be a log4cxx level name such as Error or Trace. SOURCE
// fills both file name fields of the location.
#define HX_IMAGEFILE_LOG(LEVEL, SOURCE, TEXT)                                                        \
  do {                                                                                               \
    const log4cxx::LoggerPtr& hxImageLogger = hxLogger();                                            \
    if (hxImageLogger->isEnabledFor(log4cxx::Level::get##LEVEL())) {                                 \
      hxImageLogger->forcedLog(log4cxx::Level::get##LEVEL(), std::string(TEXT),                      \
                               log4cxx::spi::LocationInfo(SOURCE, SOURCE, __PRETTY_FUNCTION__, __LINE__)); \
    }                                                                                                \
  } while (0)
