// The frames of a recording: the frame numbers its stream folders hold, and the position in them.
#include "recording/HXRecordingReader.h"

#include <algorithm>
#include <climits>

// Turns the file names in four stream folders into one ascending list of distinct frame numbers
// and keeps an index into it. scanFrames fills the list through parseFrameFileName and rewinds the
// index, so it must run before seekFrame can find a recorded number. readNextFrame reads at the
// same index and advances it.
bool parseFrameFileName(const std::string& name, int32_t& frameNumber) {
    const size_t dot = name.find('.');
    const size_t digits = dot == std::string::npos ? name.size() : dot;
    // Ten digits hold INT32_MAX and cannot overflow the 64-bit sum, so the range check can wait
    // until after the loop.
    if (digits == 0 || digits > 10) {
        return false;
    }
    int64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) {
        return false;
    }
    frameNumber = static_cast<int32_t>(value);
    return true;
}

void HXRecordingReader::scanFrames(const std::string& path, int32_t firstFrameNumber, int32_t maxFrameCount) {
    directory = path;
    frameNumbers.clear();
    Stream* const streams[] = {&left_, &right_, &z_, &third_};
    const char* const names[] = {"Left", "Right", "Z", "Third"};
    for (int i = 0; i < 4; ++i) {
        Stream& stream = *streams[i];
        stream.folder = HXFolder::open(path, names[i]);
        // The same number may name another frame in this directory.
        stream.holding = false;
        for (const std::string& name : stream.folder.listRegularFiles()) {
            int32_t n = 0;
            if (parseFrameFileName(name, n)) {
                frameNumbers.push_back(n);
            }
        }
    }
    // unique drops only neighbouring duplicates, and the binary searches here and in seekFrame
    // need ascending order.
    std::sort(frameNumbers.begin(), frameNumbers.end());
    frameNumbers.erase(std::unique(frameNumbers.begin(), frameNumbers.end()), frameNumbers.end());
    if (firstFrameNumber >= 0) {
        const auto first = std::lower_bound(frameNumbers.begin(), frameNumbers.end(), firstFrameNumber);
        // With 3, 5, 9 a first number of 4 leaves 5, 9; one above 9 leaves the list whole.
        if (first != frameNumbers.end()) {
            frameNumbers.erase(frameNumbers.begin(), first);
        }
    }
    // Counted from the first number kept above; a negative count sets no limit.
    if (maxFrameCount >= 0 && frameNumbers.size() > static_cast<size_t>(maxFrameCount)) {
        frameNumbers.resize(static_cast<size_t>(maxFrameCount));
    }
    position = 0;
}

int32_t HXRecordingReader::seekFrame(int32_t frameNumber) {
    // The first number not below the wanted one: with 3, 5, 9, seeking 6 gives index 2.
    const auto found = std::lower_bound(frameNumbers.begin(), frameNumbers.end(), frameNumber);
    if (found != frameNumbers.end()) {
        position = static_cast<int32_t>(found - frameNumbers.begin());
    } else {
        // An empty list without looping gives -1, which getCurrentFrameNumber answers with 0.
        position = loop ? 0 : static_cast<int32_t>(frameNumbers.size()) - 1;
    }
    return position;
}

int32_t HXRecordingReader::getCurrentFrameNumber() const {
    if (position < 0 || static_cast<size_t>(position) >= frameNumbers.size()) {
        return 0;
    }
    return frameNumbers[static_cast<size_t>(position)];
}
