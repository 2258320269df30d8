// INF files as the installing calls read them.

#include "inf.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/errors.h"
#include "platform/setupapi.h"
#include "platform/strings.h"

namespace platform::setupapi {
namespace {

// Strips spaces, tabs and carriage returns at both ends. The carriage return matters because
// InfFile::read splits at the newline alone, so in a file with CRLF line ends it would stay on the
// line.
std::u16string trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r')) --e;
    return std::u16string(s.substr(b, e - b));
}

// The text of the file: UTF-16LE after its byte-order mark, else UTF-8.
std::optional<std::u16string> textOf(const std::string& bytes) {
    // The bytes go through uint8_t because plain char may be signed, and 0xFF would then compare
    // as -1.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // Whole 16-bit units must follow the mark; an odd count makes InfFile::read report
        // ERROR_WRONG_INF_STYLE.
        if (bytes.size() % 2) return std::nullopt;
        std::u16string text((bytes.size() - 2) / 2, u'\0');
        // Joins the low byte first: the bytes FF FE 41 00 give one unit, 0x0041.
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = char16_t(uint8_t(bytes[2 + 2 * i]) | (uint8_t(bytes[3 + 2 * i]) << 8));
        return text;
    }
    std::string_view view(bytes);
    if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    return platform::utf8ToUtf16(view);
}

// Splits at commas outside quotes; each field is trimmed, then its quotes dropped ("" inside
// quotes stands for one quote).
std::vector<std::u16string> fieldsOf(std::u16string_view text) {
    // Starts with one piece, so even empty text yields one empty field and InfFile::read can call
    // front() on the result. Quotes stay in the pieces for the second pass.
    std::vector<std::u16string> raw(1);
    bool quoted = false;
    for (char16_t c : text) {
        if (c == u'"') quoted = !quoted;
        if (c == u',' && !quoted) raw.emplace_back();
        else raw.back() += c;
    }
    std::vector<std::u16string> out;
    for (const auto& piece : raw) {
        std::u16string field = trim(piece), value;
        bool inQuotes = false;
        // Spaces inside quotes survive because trimming came first. For example, "a,b" , c gives
        // the two fields a,b and c, and "x""y" gives x"y.
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] != u'"') value += field[i];
            else if (inQuotes && i + 1 < field.size() && field[i + 1] == u'"') value += u'"', ++i;
            else inQuotes = !inQuotes;
        }
        out.push_back(std::move(value));
    }
    return out;
}

// Drops a comment that begins outside quotes.
std::u16string_view uncommented(std::u16string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == u'"') quoted = !quoted;
        else if (line[i] == u';' && !quoted) return line.substr(0, i);
    }
    return line;
}

}  // namespace

std::optional<InfFile> InfFile::read(const WCHAR* path) {
    std::ifstream in(platform::toUtf8(path), std::ios::binary);
    if (!path || !*path || !in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto text = textOf(bytes);
    if (!text) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return std::nullopt;
    }
    InfFile inf;
    std::vector<InfLine>* current = nullptr;
    size_t start = 0;
    // When no newline is left, end is the text's size and start moves past it, which ends the
    // loop. Text that ends in a newline gets one more pass with an empty line, which is skipped.
    while (start <= text->size()) {
        size_t end = text->find(u'\n', start);
        if (end == std::u16string::npos) end = text->size();
        std::u16string line = trim(uncommented(std::u16string_view(*text).substr(start, end - start)));
        start = end + 1;
        if (line.empty()) continue;
        if (line.front() == u'[') {
            size_t close = line.find(u']');
            std::u16string name = trim(std::u16string_view(line).substr(1, close == std::u16string::npos ? line.size() - 1 : close - 1));
            inf.m_sections.emplace_back(name, std::vector<InfLine>{});
            // Points into the vector of the section just added. A later emplace_back may move the
            // sections, but this pointer is renewed right after it, so no stale one is used.
            current = &inf.m_sections.back().second;
            continue;
        }
        if (!current) continue;  // lines before the first section are ignored
        InfLine parsed;
        size_t eq = std::u16string::npos;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == u'"') quoted = !quoted;
            else if (line[i] == u'=' && !quoted) {
                // The first equals sign outside quotes splits the line; later ones belong to the
                // fields.
                eq = i;
                break;
            }
        }
        if (eq != std::u16string::npos) {
            parsed.key = fieldsOf(std::u16string_view(line).substr(0, eq)).front();
            parsed.fields = fieldsOf(std::u16string_view(line).substr(eq + 1));
        } else {
            parsed.fields = fieldsOf(line);
        }
        current->push_back(std::move(parsed));
    }
    if (!inf.section(u"Version")) {
        SetLastError(ERROR_WRONG_INF_STYLE);
        return std::nullopt;
    }
    // %name% substitutions from [Strings]; an unknown name stays as written.
    const std::vector<InfLine>* strings = inf.section(u"Strings");
    // Replaces a field only when the whole of it is %name%; "%%" holds no name and stays. The
    // replacement itself is not looked up again.
    auto substitute = [&](std::u16string& field) {
        if (!strings || field.size() < 3 || field.front() != u'%' || field.back() != u'%') return;
        std::u16string name = field.substr(1, field.size() - 2);
        for (const auto& s : *strings)
            if (platform::compareNoCase(s.key, name) == 0 && !s.fields.empty()) {
                field = s.fields[0];
                return;
            }
    };
    for (auto& [name, lines] : inf.m_sections) {
        // [Strings] is left alone because substitute reads its lines while the other sections are
        // rewritten.
        if (platform::compareNoCase(name, u"Strings") == 0) continue;
        for (auto& l : lines) {
            // Keys are substituted too: a model line has its description as the key, and
            // modelDescription returns that key.
            substitute(l.key);
            for (auto& f : l.fields) substitute(f);
        }
    }
    return inf;
}

const std::vector<InfLine>* InfFile::section(std::u16string_view name) const {
    // The result is null when no section matches, so callers test it before use. Otherwise it
    // points into this object and must not outlive it.
    for (const auto& [n, lines] : m_sections)
        if (platform::compareNoCase(n, name) == 0) return &lines;
    return nullptr;
}

std::optional<std::u16string> InfFile::value(std::u16string_view sectionName, std::u16string_view key) const {
    const auto* lines = section(sectionName);
    if (!lines) return std::nullopt;
    for (const auto& l : *lines)
        if (platform::compareNoCase(l.key, key) == 0 && !l.fields.empty()) return l.fields[0];
    return std::nullopt;
}

std::optional<std::u16string> InfFile::modelDescription(std::u16string_view hardwareId) const {
    const auto* manufacturers = section(u"Manufacturer");
    if (!manufacturers) return std::nullopt;
    for (const auto& maker : *manufacturers) {
        if (maker.fields.empty() || maker.fields[0].empty()) continue;
        std::vector<std::u16string> names{maker.fields[0]};
        // A line whose fields are Maker and NTamd64 gives the section names Maker and
        // Maker.NTamd64, tried in that order.
        for (size_t i = 1; i < maker.fields.size(); ++i) names.push_back(maker.fields[0] + u"." + maker.fields[i]);
        for (const auto& name : names) {
            const auto* models = section(name);
            if (!models) continue;
            // The search starts at field 1 because field 0 of a model line names its install
            // section, not a hardware id.
            for (const auto& model : *models)
                for (size_t i = 1; i < model.fields.size(); ++i)
                    if (platform::compareNoCase(model.fields[i], hardwareId) == 0) return model.key;
        }
    }
    return std::nullopt;
}

}  // namespace platform::setupapi
