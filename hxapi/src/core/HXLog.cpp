#include "core/HXLog.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/propertyconfigurator.h>

#include <memory>

namespace {
// Takes the records and keeps none. Installed on "HX" when nothing else takes its records at load,
// so that a process which never sets up logging gets no log4cxx notice on standard error. The
// log set-up replaces it (the configuration removes a logger's appenders first); appenders the
// process gives the root logger still receive the records.
class QuietAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
};
}  // namespace

const log4cxx::LoggerPtr& hxLogger() {
  static const log4cxx::LoggerPtr logger = [] {
    log4cxx::LoggerPtr hx = log4cxx::Logger::getLogger("HX");
    if (hx->getAllAppenders().empty() && log4cxx::Logger::getRootLogger()->getAllAppenders().empty()) {
      auto quiet = std::make_shared<QuietAppender>();
      quiet->setName("HXQuietDefault");
      hx->addAppender(quiet);
    }
    return hx;
  }();
  return logger;
}

namespace {
// Looked up when the library is loaded, so the first trapped failure pays no lookup.
[[maybe_unused]] const log4cxx::LoggerPtr& loadTimeLogger = hxLogger();

const char* loggerSetting(unsigned level) {
  switch (level) {
    case 1: return "fatal, A";
    case 2: return "error, A";
    case 3: return "warn, A";
    case 4: return "info, A";
    case 5: return "debug, A";
    case 6: return "trace, A";
    default: return "off, A";
  }
}
}  // namespace

void hxLoggerProperties(unsigned level, const char* file, log4cxx::helpers::Properties& properties) {
  properties.setProperty("log4j.appender.A", "org.apache.log4j.RollingFileAppender");
  properties.setProperty("log4j.appender.A.File", file != nullptr ? file : "Log/HX.log");
  properties.setProperty("log4j.appender.A.MaxFileSize", "10000KB");
  properties.setProperty("log4j.appender.A.MaxBackupIndex", "10");
  properties.setProperty("log4j.appender.A.layout", "org.apache.log4j.PatternLayout");
  properties.setProperty("log4j.appender.A.layout.ConversionPattern",
                         "%d{dd/MM/yy HH:mm:ss.SSS} %p %c - %m%n");
  properties.setProperty("log4j.logger.HX", loggerSetting(level));
  properties.setProperty("log4j.rootLogger", "off");
}

void configureHXLogger(unsigned level, const char* file) {
  if (level == 0) {
    // Off only; an earlier appender configuration stays in place.
    hxLogger()->setLevel(log4cxx::Level::getOff());
    return;
  }
  log4cxx::helpers::Properties properties;
  hxLoggerProperties(level, file, properties);
  log4cxx::PropertyConfigurator::configure(properties);
}

void applyLoggingLevel(HXLoggingLevel level, const char* file) {
  configureHXLogger(static_cast<unsigned>(level), file != nullptr ? file : "HXAPI.log");
}

log4cxx::LevelPtr hxLogLevel(HXLoggingLevel level) {
  switch (level) {
    case 1: return log4cxx::Level::getFatal();
    case 2: return log4cxx::Level::getError();
    case 3: return log4cxx::Level::getWarn();
    case 4: return log4cxx::Level::getInfo();
    case 5: return log4cxx::Level::getDebug();
    case 6: return log4cxx::Level::getTrace();
    default: return nullptr;
  }
}

void logCustomMessage(HXLoggingLevel level, const char* message,
                      const log4cxx::spi::LocationInfo& where) {
  const log4cxx::LevelPtr logLevel = hxLogLevel(level);
  if (!logLevel) {
    return;
  }
  const log4cxx::LoggerPtr& logger = hxLogger();
  if (logger->isEnabledFor(logLevel)) {
    logger->forcedLog(logLevel, message != nullptr ? message : "null", where);
  }
}
