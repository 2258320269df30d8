// libFuzzer entry for the numeric text readers: the reader of arrays of numbers in text files, its
// separator and comment scanner, and the calibration file reader over both of its forms (a ".txt"
// file of numbers, any other name the big-endian binary form). The readers take paths, so the input
// goes through files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "maths/NumericText.h"
#include "modes/CalibrationFileReader.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool writeFile(const std::string& path, const uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const std::string base = (std::filesystem::temp_directory_path() / "hx_numeric_fuzz_").string() + std::to_string(getpid());
    const std::string text = base + ".txt", binary = base + ".dat";

    // The scanner over the text as a C string: it passes what it counts and stops inside the text.
    const std::string copy(reinterpret_cast<const char*>(data), size);
    const char* cursor = copy.c_str();
    const int passed = skipSeparatorsAndComments(cursor);
    if (passed < 0 || cursor != copy.c_str() + passed || std::size_t(passed) > std::strlen(copy.c_str()))
        fault("the scanner's count and its cursor disagree");

    if (!writeFile(text, data, size) || !writeFile(binary, data, size)) return 0;
    double* values = nullptr;
    const int count = readDoublesFromTextFile(text.c_str(), &values);
    const std::unique_ptr<double[]> owned(values);
    if (count < 0 || (count == 0) != (values == nullptr)) fault("the count and the array disagree");
    volatile double sum = 0;
    for (int i = 0; i < count; ++i) sum = sum + values[i];  // every value counted is there
    if (readDoublesFromTextFile(text.c_str(), nullptr) != count) fault("counting alone gives another count");

    double record[kCalibrationFileValues];
    uint32_t width = 0, height = 0;
    readAnyCalibrationFile(record, text.c_str(), &width, &height);
    readAnyCalibrationFile(record, binary.c_str(), &width, &height);
    std::remove(text.c_str());
    std::remove(binary.c_str());
    return 0;
}
