#pragma once
// Small helpers shared by the maths tests: a message handler that records what it receives, and
// temporary files.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "maths/Matrix.h"
#include "maths/Messages.h"

namespace hxtest {

inline std::vector<std::string>& recordedMessages() {
    static std::vector<std::string> messages;
    return messages;
}

inline int recordMessage(const char* text) {
    recordedMessages().emplace_back(text);
    return 1;
}

// Routes the message handler into recordedMessages() for the life of the test.
class MessageRecorder : public ::testing::Test {
  protected:
    void SetUp() override {
        recordedMessages().clear();
        setMessageHandler(&recordMessage);
    }
    void TearDown() override { setMessageHandler(nullptr); }
    static const std::vector<std::string>& messages() { return recordedMessages(); }
};

inline std::string tempPath(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "hx_" + info->test_suite_name() + "_" + info->name() + "_" + name;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

inline Matrix makeMatrix(int rows, int cols, std::initializer_list<double> values) {
    Matrix m(rows, cols);
    int i = 0;
    for (const double v : values) m.getData()[i++] = v;
    return m;
}

}  // namespace hxtest
