/*
 * Checks how exceptions are turned into a status, a text and a log entry at the library's
 * boundary. HXTry runs a body, records the outcome in an error buffer and returns whether it
 * succeeded; HXTryReturn gives a fallback value instead and takes no buffer. The fixture opens the
 * shared "HX" logger to all levels and collects its events in memory, so tests can count what was
 * logged. The last test covers the separate warning that goes to standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <log4cxx/level.h>

#include "core/HXError.h"
#include "core/MemoryAppender.h"

namespace {

using ::testing::EndsWith;

// The "HX" logger at `level` with a memory appender, both undone afterwards.
class CoreTrap : public ::testing::Test {
 protected:
  // The logger is shared by the whole process, so its level is saved before it is changed;
  // otherwise one test's level would leak into the next.
  void SetUp() override {
    savedLevel_ = hxLogger()->getLevel();
    hxLogger()->setLevel(log4cxx::Level::getTrace());
  }
  void TearDown() override { hxLogger()->setLevel(savedLevel_); }

  // As a member, the appender is attached before SetUp runs and goes away only after TearDown has
  // restored the level.
  hxtest::ScopedMemoryAppender log_{hxLogger()};

 private:
  log4cxx::LevelPtr savedLevel_;
};

// Stands in for a camera object: its operation runs the body under the trap.
struct FakeCamera {
  HXErrorBuffer lastError;
  bool grab(const std::function<void()>& body) {
    return HXTry(lastError, [&] { body(); });
  }
};

TEST_F(CoreTrap, MapsEachKindOfException) {
  struct Case {
    const char* name;
    std::function<void()> body;
    HXStatus status;
    std::string text;
  };
  // Only an HXError keeps its own status and bare text. Other standard exceptions become
  // HX_FAILURE with a prefix, except bad_alloc, which also derives from std::exception and so must
  // be told apart before the general case. Its text differs between standard libraries, hence the
  // comparison with a fresh object.
  const Case cases[] = {
      {"HXError", [] { throw HXError(HX_HARDWARE_IN_USE, "Camera %d is busy", 3); },
       HX_HARDWARE_IN_USE, "Camera 3 is busy"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, HX_MEMORY_ERROR, std::bad_alloc().what()},
      {"runtime_error", [] { throw std::runtime_error("XURead failed"); }, HX_FAILURE,
       "Internal exception: XURead failed"},
      {"logic_error", [] { throw std::logic_error("Invalid camera index"); }, HX_FAILURE,
       "Internal exception: Invalid camera index"},
      {"invalid_argument", [] { throw std::invalid_argument("Invalid sensor specified"); },
       HX_FAILURE, "Internal exception: Invalid sensor specified"},
      {"int", [] { throw 42; }, HX_FAILURE, "Unknown internal exception"},
      // A thrown error must not read as success, even with status 0.
      {"HXError with status 0", [] { throw HXError(HX_NO_ERROR, "not really fine"); }, HX_FAILURE,
       "not really fine"},
  };
  // The appender keeps the events of earlier cases, so each case must add exactly one to this
  // count.
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera camera;
    EXPECT_FALSE(camera.grab(c.body));
    EXPECT_EQ(camera.lastError.status, c.status);
    EXPECT_EQ(camera.lastError.text, c.text);

    const auto events = log_.events();
    ASSERT_EQ(events.size(), logged + 1);
    const hxtest::LoggedEvent& event = events.back();
    EXPECT_EQ(event.logger, "HX");
    EXPECT_EQ(event.level, "ERROR");
    EXPECT_EQ(event.message, c.text);
    // The location is the trap's own, not the place of the throw.
    EXPECT_THAT(event.file, EndsWith("core/HXError.h"));
    EXPECT_EQ(event.method, "HXTry");
    EXPECT_GT(event.line, 0);
    logged = events.size();
  }
}

TEST_F(CoreTrap, SuccessResetsAnEarlierFailure) {
  FakeCamera camera;
  EXPECT_FALSE(camera.grab([] { throw HXError(HX_FILE_ERROR, "no file"); }));
  EXPECT_EQ(camera.lastError.status, HX_FILE_ERROR);

  EXPECT_TRUE(camera.grab([] {}));
  EXPECT_EQ(camera.lastError.status, HX_NO_ERROR);
  EXPECT_EQ(camera.lastError.text, "");
  EXPECT_EQ(log_.events().size(), 1u);  // only the failure
}

TEST_F(CoreTrap, NothingIsLoggedAboveError) {
  // Both levels lie above ERROR, so the log entry is dropped, but the status and text must still
  // reach the caller.
  for (const log4cxx::LevelPtr& level : {log4cxx::Level::getFatal(), log4cxx::Level::getOff()}) {
    hxLogger()->setLevel(level);
    FakeCamera camera;
    EXPECT_FALSE(camera.grab([] { throw std::runtime_error("boom"); }));
    EXPECT_EQ(camera.lastError.status, HX_FAILURE);
    EXPECT_EQ(camera.lastError.text, "Internal exception: boom");
  }
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(CoreTrap, LongMessagesAreCutTo1023Characters) {
  // The 1023 characters and the terminator fill 1024 bytes. The 3000 x's alone exceed that, so "
  // tail" is lost entirely.
  const std::string longText(3000, 'x');
  HXError error(HX_INVALID_ARG, "%s tail", longText.c_str());
  EXPECT_EQ(std::strlen(error.message), 1023u);
  EXPECT_EQ(std::string(error.message), longText.substr(0, 1023));

  // The text that was already cut passes through the trap without a prefix or a second loss.
  FakeCamera camera;
  EXPECT_FALSE(camera.grab([&] { throw error; }));
  EXPECT_EQ(camera.lastError.text.size(), 1023u);
  EXPECT_EQ(camera.lastError.status, HX_INVALID_ARG);
}

TEST_F(CoreTrap, ErrorFormatsItsMessage) {
  HXError error(HX_INVALID_CALL, "Must call %s() before calling %s()", "startCapture", "grab");
  EXPECT_EQ(error.status, HX_INVALID_CALL);
  EXPECT_STREQ(error.message, "Must call startCapture() before calling grab()");
  HXError copy = error;  // plain data: copies bit for bit
  // This compares every byte of the object, including those after the message's terminator.
  EXPECT_EQ(std::memcmp(&copy, &error, sizeof error), 0);
}

TEST_F(CoreTrap, TryReturnKeepsTheCallersRecord) {
  HXErrorBuffer record;
  record.set(HX_FILE_ERROR, "earlier");

  // A body that succeeds has its own result returned, so the fallback -1 goes unused and nothing
  // is logged.
  EXPECT_EQ(HXTryReturn<int>(-1, [] { return 5; }), 5);
  const char* fallback = "fallback";
  // The return type must be spelled out: a lambda that only throws would be deduced as returning
  // void.
  EXPECT_STREQ(HXTryReturn<const char*>(fallback, []() -> const char* {
                 throw HXError(HX_FILE_ERROR, "cannot read version");
               }),
               fallback);
  EXPECT_EQ(record.status, HX_FILE_ERROR);
  EXPECT_EQ(record.text, "earlier");
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "cannot read version");
}

TEST_F(CoreTrap, SetLastErrorStatusForm) {
  // setLastErrorStatus writes the record through the same operation the trap uses.
  HXErrorBuffer record;
  EXPECT_EQ(record.status, HX_NO_ERROR);
  EXPECT_EQ(record.text, "");
  record.set(HX_FILE_ERROR, "User specified error");
  // The bare number checks that HX_FILE_ERROR keeps the value 8.
  EXPECT_EQ(record.status, 8);
  EXPECT_EQ(record.text, "User specified error");
}

// Everything up to the last "::" is dropped, so "outer::HX7Impl::getThing" leaves "getThing". A
// name without a scope stays whole, and an empty one gives an empty name.
TEST(CoreWarnUnimplemented, PrintsTheNameAfterTheLastScope) {
  const struct {
    const char* function;
    const char* name;
  } cases[] = {
      {"HX7Impl::setUseNullRemap", "setUseNullRemap"},
      {"outer::HX7Impl::getThing", "getThing"},
      {"plainFunction", "plainFunction"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The capture has to start before this call, and reading it back ends it, so each row needs
    // its own pair.
    warnUnimplemented(__FILE__, __LINE__, c.function);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("HXAPI warning: Unimplemented function ") + c.name +
                  " was called!\n\tProgram may exhibit undefined behavior.\n");
  }
}

}  // namespace
