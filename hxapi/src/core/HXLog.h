#pragma once
// The library's one log4cxx logger "HX" and its set-up.

#include <log4cxx/helpers/properties.h>
#include <log4cxx/logger.h>

#include "hxapi/HXEnums.h"

// The logger every record of the library goes to; looked up once, on first use.
const log4cxx::LoggerPtr& hxLogger();

// Level 0 switches the "HX" logger off and changes nothing else. Any other level configures
// log4cxx from properties built here: one rolling file appender "A" writing `file`
// ("Log/HX.log" when null) and the "HX" logger at that level (1 fatal ... 6 trace, otherwise off).
void configureHXLogger(unsigned level, const char* file);

// Fills `properties` with the set configureHXLogger hands to log4cxx for a level other than 0.
void hxLoggerProperties(unsigned level, const char* file, log4cxx::helpers::Properties& properties);

// The body of a camera object's setLoggingLevel: configureHXLogger with "HXAPI.log" for a null name.
void applyLoggingLevel(HXLoggingLevel level, const char* file);

// The log4cxx level for a library logging level 1..6, or null for any other value.
log4cxx::LevelPtr hxLogLevel(HXLoggingLevel level);

// One record at `level` (1..6; other values write nothing) with the caller's text unchanged,
// a null text as "null". Nothing is formatted unless the logger has that level enabled.
void logCustomMessage(HXLoggingLevel level, const char* message,
                      const log4cxx::spi::LocationInfo& where);
