/*
 * Turns what a logger emits into plain structs that a test can inspect. For each event that passes
 * the logger's level, append copies the text and source location and stores them under a mutex;
 * events() returns a snapshot under the same mutex, so other threads may log meanwhile.
 * ScopedMemoryAppender ties the attachment to a scope, so a shared logger does not keep the
 * appender after a test.
 */
#pragma once
// A log4cxx appender that keeps every event in memory, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace hxtest {

struct LoggedEvent {
  std::string logger;
  std::string level;
  std::string message;
  std::string file;
  std::string method;
  int line = 0;
};

class MemoryAppender : public log4cxx::AppenderSkeleton {
 public:
  std::vector<LoggedEvent> events() const {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return events_;
  }

  // Nothing to release; stored events stay readable after closing.
  void close() override {}
  // Events are kept as fields and not formatted, so no layout is needed.
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    const log4cxx::spi::LocationInfo& where = event->getLocationInformation();
    // Copied before locking, so the mutex is held only for the push.
    LoggedEvent copy{event->getLoggerName(), event->getLevel()->toString(), event->getMessage(),
                     where.getFileName(), where.getMethodName(), where.getLineNumber()};
    std::lock_guard<std::mutex> lock(eventsMutex_);
    events_.push_back(std::move(copy));
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex eventsMutex_;
  std::vector<LoggedEvent> events_;  // guarded by eventsMutex_
};

// Attaches a fresh MemoryAppender to `logger` for the lifetime of this object.
class ScopedMemoryAppender {
 public:
  explicit ScopedMemoryAppender(log4cxx::LoggerPtr logger)
      : logger_(std::move(logger)), appender_(std::make_shared<MemoryAppender>()) {
    logger_->addAppender(appender_);
  }
  ~ScopedMemoryAppender() { logger_->removeAppender(appender_); }
  ScopedMemoryAppender(const ScopedMemoryAppender&) = delete;
  ScopedMemoryAppender& operator=(const ScopedMemoryAppender&) = delete;

  std::vector<LoggedEvent> events() const { return appender_->events(); }

 private:
  log4cxx::LoggerPtr logger_;
  std::shared_ptr<MemoryAppender> appender_;
};

}  // namespace hxtest
