#include "maths/Messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string lastText;
int recordAndAnswer(const char* text) {
    lastText = text;
    return 42;
}

TEST(MessagesTest, ReportGoesToTheCurrentHandler) {
    setMessageHandler(&recordAndAnswer);
    EXPECT_EQ(reportMessage("hello"), 42);
    EXPECT_EQ(lastText, "hello");
    setMessageHandler(nullptr);
    EXPECT_EQ(getMessageHandler(), &showMessageBox);
}

TEST(MessagesTest, DefaultHandlerNeverBlocks) {
    // It logs instead of waiting on a box or on standard input; a long text is cut, never overrun.
    const std::string longText(2000, 'x');
    EXPECT_EQ(showMessageBox(longText.c_str()), 1);
    EXPECT_EQ(reportMessage("plain"), 1);
    EXPECT_EQ(showMessageBox(nullptr), 1);
}

}  // namespace
