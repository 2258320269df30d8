#pragma once
// A reader of INF files: sections of lines, each line a key (or none) and comma-separated fields,
// with %name% replaced from [Strings].

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::setupapi {

struct InfLine {
    std::u16string key;  // empty for a line without "="
    std::vector<std::u16string> fields;
};

class InfFile {
public:
    // None with the last error set: ERROR_FILE_NOT_FOUND, or ERROR_WRONG_INF_STYLE for a file that
    // is no INF (no [Version] section, or not text).
    static std::optional<InfFile> read(const WCHAR* path);

    // Lines of the section (any case), empty when there is none.
    const std::vector<InfLine>* section(std::u16string_view name) const;
    // The first field of the first line with that key in the section.
    std::optional<std::u16string> value(std::u16string_view section, std::u16string_view key) const;
    // The description of the model line for `hardwareId` (whole field, any case) in a models
    // section that [Manufacturer] names, with or without its platform decorations.
    std::optional<std::u16string> modelDescription(std::u16string_view hardwareId) const;

private:
    std::vector<std::pair<std::u16string, std::vector<InfLine>>> m_sections;
};

}  // namespace platform::setupapi
