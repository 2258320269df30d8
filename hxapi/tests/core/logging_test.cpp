/*
 * Checks how the library configures log4cxx and which messages then reach the log. One group of
 * tests builds the properties or applies them, logs through the library's functions and reads back
 * the file written in a temporary directory. The configuration is global to the process, so that
 * group resets it before and after each test. The other test attaches an in-memory appender to the
 * library's logger, and has to restore the logger's level itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <log4cxx/level.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/TempDir.h"

// log4cxx 1.0 deletes a rolling appender's private state through the wrong type: harmless with
// the system allocator, but AddressSanitizer stops on it in sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // The AddressSanitizer runtime looks this function up by name at start-up, so it needs C linkage
  // and must stay visible in the program.
  return "new_delete_type_mismatch=0";
}

namespace {

// Copies the properties into a standard map, so a test can compare the whole set at once and a
// missing, changed or extra key fails.
std::map<std::string, std::string> propertiesFor(unsigned level, const char* file) {
  log4cxx::helpers::Properties properties;
  hxLoggerProperties(level, file, properties);
  std::map<std::string, std::string> map;
  for (const log4cxx::LogString& key : properties.propertyNames()) {
    map[key] = properties.getProperty(key);
  }
  return map;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Matches `shape` where 'N' stands for a digit.
bool matchesShape(const std::string& text, const std::string& shape) {
  // The lengths must agree, so the shape covers the whole text and the loop can index both
  // strings.
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    const bool ok = shape[i] == 'N' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                    : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// "dd/MM/yy HH:mm:ss.SSS <rest>". log4cxx 1.0 writes the whole year for "yy", later versions
// two digits; either is accepted.
bool isStampedLine(const std::string& line, const std::string& rest) {
  const size_t dateEnd = line.find(' ');
  if (dateEnd == std::string::npos) {
    return false;
  }
  const std::string date = line.substr(0, dateEnd);
  if (!matchesShape(date, "NN/NN/NN") && !matchesShape(date, "NN/NN/NNNN")) {
    return false;
  }
  // The time takes 12 characters. If the line is too short, the shape does not match and && skips
  // the second substr, which would throw for a start beyond the end of the line.
  const std::string time = line.substr(dateEnd + 1, 12);
  return matchesShape(time, "NN:NN:NN.NNN") && line.substr(dateEnd + 13) == " " + rest;
}

// Every test starts from and leaves an unconfigured log4cxx, so open log files are closed.
class CoreLogSetUp : public ::testing::Test {
 protected:
  void SetUp() override { log4cxx::LogManager::resetConfiguration(); }
  void TearDown() override { log4cxx::LogManager::resetConfiguration(); }

  // Runs `body` with the process's current directory set to `dir`.
  template <typename Body>
  void inDirectory(const std::filesystem::path& dir, Body body) {
    // The current directory belongs to the whole process, so it is put back before later code uses
    // relative paths and before the temporary directory is deleted.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    body();
    std::filesystem::current_path(saved);
  }

  // Destroyed with the fixture, after TearDown has reset log4cxx and closed the log files in it.
  hxtest::TempDir dir_;
};

TEST_F(CoreLogSetUp, PropertiesForEachLevel) {
  // Levels 1 to 6 go from fatal to trace and anything above is off; UINT_MAX checks that even the
  // largest value gets a defined name. The ", A" attaches the appender configured under that name.
  const struct {
    unsigned level;
    const char* logger;
  } cases[] = {{1, "fatal, A"}, {2, "error, A"}, {3, "warn, A"}, {4, "info, A"}, {5, "debug, A"},
               {6, "trace, A"}, {7, "off, A"},   {100, "off, A"}, {UINT_MAX, "off, A"}};
  for (const auto& c : cases) {
    const std::map<std::string, std::string> expected = {
        {"log4j.appender.A", "org.apache.log4j.RollingFileAppender"},
        {"log4j.appender.A.File", "logs/cam.log"},
        {"log4j.appender.A.MaxFileSize", "10000KB"},
        {"log4j.appender.A.MaxBackupIndex", "10"},
        {"log4j.appender.A.layout", "org.apache.log4j.PatternLayout"},
        {"log4j.appender.A.layout.ConversionPattern", "%d{dd/MM/yy HH:mm:ss.SSS} %p %c - %m%n"},
        {"log4j.logger.HX", c.logger},
        {"log4j.rootLogger", "off"},
    };
    EXPECT_EQ(propertiesFor(c.level, "logs/cam.log"), expected) << c.level;
  }
  // A null file name selects the default path.
  EXPECT_EQ(propertiesFor(4, nullptr)["log4j.appender.A.File"], "Log/HX.log");
}

TEST_F(CoreLogSetUp, RollingFileReallyWritesThePattern) {
  const std::string file = dir_ / "hx.log";
  configureHXLogger(4, file.c_str());

  const log4cxx::AppenderPtr appender = hxLogger()->getAppender("A");
  ASSERT_TRUE(appender);
  auto rolling = log4cxx::cast<log4cxx::rolling::RollingFileAppender>(appender);
  ASSERT_TRUE(rolling);
  // The KB suffix in "10000KB" counts 1024 bytes, which gives 10240000.
  EXPECT_EQ(rolling->getMaximumFileSize(), 10000u * 1024u);
  EXPECT_EQ(rolling->getMaxBackupIndex(), 10);
  EXPECT_EQ(hxLogger()->getLevel(), log4cxx::Level::getInfo());

  // At level 4 (info), the debug message of level 5 is dropped and the error of level 2 is
  // written, so exactly two lines are expected.
  logCustomMessage(4, "camera opened", LOG4CXX_LOCATION);
  logCustomMessage(5, "not at info", LOG4CXX_LOCATION);
  logCustomMessage(2, "second line", LOG4CXX_LOCATION);
  // Other loggers stay silent: the root logger is off.
  log4cxx::Logger::getLogger("other")->error("not from the library");

  const std::string text = readFile(file);
  std::istringstream lines(text);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first)) << text;
  ASSERT_TRUE(std::getline(lines, second)) << text;
  // A third line would mean that the debug message or the other logger's error got through.
  EXPECT_FALSE(std::getline(lines, extra)) << text;
  EXPECT_TRUE(isStampedLine(first, "INFO HX - camera opened")) << first;
  EXPECT_TRUE(isStampedLine(second, "ERROR HX - second line")) << second;
}

TEST_F(CoreLogSetUp, LevelZeroOnlySwitchesTheLoggerOff) {
  const std::string file = dir_ / "hx.log";
  configureHXLogger(5, file.c_str());
  logCustomMessage(5, "before", LOG4CXX_LOCATION);
  // Level 0 changes only the logger's level: the appender and its file remain from the call above,
  // so a null file name is fine here.
  configureHXLogger(0, nullptr);
  // Even fatal messages must stay out once the logger is off.
  for (int level = 1; level <= 6; ++level) {
    logCustomMessage(level, "after", LOG4CXX_LOCATION);
  }
  EXPECT_EQ(hxLogger()->getLevel(), log4cxx::Level::getOff());
  EXPECT_TRUE(hxLogger()->getAppender("A")) << "the appender stays configured";
  const std::string text = readFile(file);
  EXPECT_THAT(text, ::testing::HasSubstr("DEBUG HX - before"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("after")));
}

TEST_F(CoreLogSetUp, LevelOutsideTheTableConfiguresTheAppenderButStaysOff) {
  const std::string file = dir_ / "hx.log";
  // Unlike level 0, a level above the table still goes through the full configuration, so the
  // appender exists although nothing is logged.
  configureHXLogger(7, file.c_str());
  EXPECT_TRUE(hxLogger()->getAppender("A"));
  EXPECT_EQ(hxLogger()->getLevel(), log4cxx::Level::getOff());
  logCustomMessage(1, "fatal but off", LOG4CXX_LOCATION);
  EXPECT_EQ(readFile(file), "");
}

TEST_F(CoreLogSetUp, DefaultFileNames) {
  // Both default names are relative, so the calls run inside the temporary directory. The two
  // entry points have different defaults: Log/HX.log for configureHXLogger and HXAPI.log for
  // applyLoggingLevel. The second call replaces the first configuration, so each message is looked
  // for in its own file.
  inDirectory(dir_.path(), [] {
    configureHXLogger(4, nullptr);
    logCustomMessage(4, "to the default file", LOG4CXX_LOCATION);
    applyLoggingLevel(4, nullptr);
    logCustomMessage(4, "to the camera default", LOG4CXX_LOCATION);
  });
  EXPECT_THAT(readFile(dir_ / "Log/HX.log"), ::testing::HasSubstr("INFO HX - to the default file"));
  EXPECT_THAT(readFile(dir_ / "HXAPI.log"), ::testing::HasSubstr("INFO HX - to the camera default"));
}

TEST(CoreLogCustomMessage, WritesOneRecordAtTheChosenLevel) {
  // The logger is shared by the whole process, so its level is saved here and restored at the end.
  const log4cxx::LevelPtr saved = hxLogger()->getLevel();
  // With trace enabled the logger filters nothing out in the table below, so a missing event comes
  // from logCustomMessage itself.
  hxLogger()->setLevel(log4cxx::Level::getTrace());
  hxtest::ScopedMemoryAppender log(hxLogger());
  const struct {
    HXLoggingLevel level;
    const char* name;  // null: nothing written
  } cases[] = {{1, "FATAL"}, {2, "ERROR"}, {3, "WARN"}, {4, "INFO"}, {5, "DEBUG"},
               {6, "TRACE"}, {0, nullptr}, {7, nullptr}, {-1, nullptr}};
  for (const auto& c : cases) {
    // The appender keeps earlier events, so each case compares the count before and after its own
    // call.
    const size_t before = log.events().size();
    // The %s must come out unchanged, which shows that the message is taken as text and not as a
    // format string.
    logCustomMessage(c.level, "message %s stays unformatted", LOG4CXX_LOCATION);
    const auto events = log.events();
    if (c.name == nullptr) {
      EXPECT_EQ(events.size(), before) << c.level;
      continue;
    }
    ASSERT_EQ(events.size(), before + 1) << c.level;
    EXPECT_EQ(events.back().level, c.name);
    EXPECT_EQ(events.back().message, "message %s stays unformatted");
    EXPECT_EQ(events.back().logger, "HX");
    // The line number is passed in by LOG4CXX_LOCATION at the call and must survive into the
    // event.
    EXPECT_GT(events.back().line, 0);
  }

  // A null message is logged as the word "null" instead of being dropped.
  logCustomMessage(4, nullptr, LOG4CXX_LOCATION);
  EXPECT_EQ(log.events().back().message, "null");

  // With the logger at warn, an info message must add no event, so a valid level still obeys the
  // logger's own threshold.
  hxLogger()->setLevel(log4cxx::Level::getWarn());
  const size_t before = log.events().size();
  logCustomMessage(4, "below the logger's level", LOG4CXX_LOCATION);
  EXPECT_EQ(log.events().size(), before);
  hxLogger()->setLevel(saved);
}

}  // namespace
