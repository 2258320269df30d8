/*
 * Checks the fatal and warning reports: each text gets the program name in front and goes to a
 * handler if one is set, or to stdout if not. A fatal report then raises HXError, even when its
 * handler returns; a warning raises it only if its handler returns false. Handlers and program
 * name are shared by the whole process, so the fixture puts them back after each test. Handlers
 * are plain function pointers, so the lambdas capture nothing and pass results through static
 * variables.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/HXError.h"
#include "maths/FatalError.h"

namespace {

class FatalErrorTest : public ::testing::Test {
  protected:
    // Null handlers bring back the default printing, and "program" is the name that the expected
    // texts of the other tests begin with.
    void TearDown() override {
        tsSetFatalHandler(nullptr);
        tsSetWarningHandler(nullptr);
        tsSetProgramName("program");
    }
};

// Runs a report that must throw and returns its text, copied into a string before the exception
// object is gone. Reaching the lines after the try block means that the report came back, which is
// a failure.
std::string fatalMessage(void (*report)()) {
    try {
        report();
    } catch (const HXError& e) {
        EXPECT_EQ(e.status, HX_INVALID_CALIBRATION);
        return e.message;
    }
    ADD_FAILURE() << "the report returned";
    return {};
}

TEST_F(FatalErrorTest, DefaultReportPrintsAndRaisesInsteadOfEndingTheProcess) {
    testing::internal::CaptureStdout();
    const std::string message =
        fatalMessage([] { tsFatalError("Too big line number %i > %i\n", 1001, 1000); });
    // The printed form adds a heading and one more line end; the exception carries the text
    // without either.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KOVA Fatal Error: program: Too big line number 1001 > 1000\n\n");
    EXPECT_EQ(message, "program: Too big line number 1001 > 1000\n");
}

TEST_F(FatalErrorTest, ReportFromInsideTheHandlerTakesTheRecursivePath) {
    static int handlerCalls;
    // Set here and not just at the definition, because a static keeps its value when the test is
    // repeated in one process.
    handlerCalls = 0;
    tsSetFatalHandler([](const char*) {
        ++handlerCalls;
        // This nested report throws out of the handler, so the outer report "first" never finishes
        // and the caller receives "again 2" instead.
        tsFatalError("again %d", 2);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string message = fatalMessage([] { tsFatalError("first"); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tsFatalError recursive: program: again 2\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tsFatalError recursive: program: again 2\n");
    // A count of 1 shows that the nested report skipped the handler; calling it again would
    // recurse without end.
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(message, "program: again 2");

    // The mark is cleared once the report has unwound: the next report reaches the handler again.
    tsSetFatalHandler([](const char*) { ++handlerCalls; });
    fatalMessage([] { tsFatalError("later"); });
    EXPECT_EQ(handlerCalls, 2);
}

TEST_F(FatalErrorTest, LongTextsAreCut) {
    static std::string seen;
    tsSetFatalHandler([](const char* text) { seen = text; });
    const std::string longText(5000, 'x');
    static const char* arg;
    arg = longText.c_str();
    fatalMessage([] { tsFatalError("%s", arg); });
    // The limit counts the prefix: 9 characters of "program: " and 2038 of the 5000 x, 2047
    // together.
    EXPECT_EQ(seen.size(), 2047u);
    EXPECT_EQ(seen.substr(0, 9), "program: ");

    tsSetProgramName(std::string(600, 'p').c_str());
    EXPECT_EQ(std::string(tsGetProgramName()).size(), 511u);
}

TEST_F(FatalErrorTest, Warnings) {
    testing::internal::CaptureStdout();
    tsWarningError("value %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KOVA Non-Fatal Error: program: value 7\n");

    // The handler's result decides what happens next: false turns the warning into an exception,
    // true lets the caller continue, as the "go on" case shows.
    tsSetWarningHandler([](const char*) { return false; });
    EXPECT_THROW(tsWarningError("stop"), HXError);

    tsSetProgramName("calib");
    static std::string seen;
    tsSetWarningHandler([](const char* text) {
        seen = text;
        return true;
    });
    tsWarningError("go on");
    EXPECT_EQ(seen, "calib: go on");
}

}  // namespace
