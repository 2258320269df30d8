/*
 * Encodes camera instructions as 32-bit words in a caller's buffer and can mirror them as script
 * lines in a listing file. Words pass through append(), which ignores them while no buffer is
 * attached, so a listing can also be made alone. A routine runs from startRoutine() over the
 * instruction emitters to finish(), which hands out the words and rewinds. The register page last
 * selected is remembered between calls to save words, and the name tables serve both the listing
 * labels and the lookups by name.
 */
#include "flash/RoutineCompiler.h"

#include <cstring>

namespace {
// std::string and printf's %s both need a real string, so null becomes an empty one here.
const char* orEmpty(const char* text) { return text ? text : ""; }
}  // namespace

RoutineCompiler::~RoutineCompiler() { closeListing(); }

// The buffer stays the caller's. A null pointer detaches it, after which append() does nothing.
void RoutineCompiler::attachBuffer(uint32_t* words) {
  begin = end = words;
  limit = words ? words + (kRoutineBufferWords - 1) : nullptr;
  capacity = kRoutineBufferWords;
}

// Any earlier listing is closed first, so its handle is not lost. On false there is no listing and
// the emitters print nothing to one.
bool RoutineCompiler::openListing(const char* path) {
  closeListing();
  listing = path ? std::fopen(path, "w") : nullptr;
  return listing != nullptr;
}

void RoutineCompiler::closeListing() {
  if (listing) {
    std::fclose(listing);
    listing = nullptr;
  }
}

void RoutineCompiler::comment(const char* text) {
  if (listing) std::fprintf(listing, "// %s\n", orEmpty(text));
}

void RoutineCompiler::commentRaw(const char* text) {
  if (listing) std::fprintf(listing, "//%s%s", orEmpty(text), "");
}

void RoutineCompiler::append(uint32_t word) {
  if (!begin) return;
  // At the limit the word is dropped with a message and end stays put, so the count stops at 1023.
  if (end < limit) {
    *end++ = word;
  } else {
    std::printf("Overflow!!!\n");
  }
}

void RoutineCompiler::emitWord(uint32_t word) { append(word); }

// Looking up an unknown number with [] adds an empty name to the map. Hence an empty name means
// unnamed here and in routineName(); the constants work the same way.
std::string RoutineCompiler::routineLabel(int number) {
  const std::string& name = routineNames[number];
  return name.empty() ? std::to_string(number) : name;
}

std::string RoutineCompiler::constantLabel(int value) {
  const std::string& name = constantNames[value];
  return name.empty() ? std::to_string(value) : name;
}

void RoutineCompiler::startRoutine(int number, int versionHigh, int versionMid, int versionLow) {
  append(uint32_t(number) << 24 | uint32_t(versionHigh & 0xFF) << 16 | uint32_t(versionMid & 0xFF) << 8 |
         uint32_t(versionLow & 0xFF));
  // No page can equal 0x10000, since pages are masked with 0xFF00, so the first i2cWriteWebImm()
  // of a routine selects its page itself.
  currentPage = 0x10000;
  if (listing) {
    std::fprintf(listing, "startRoutine(%s, 0x%x, 0x%x, 0x%x);\n", routineLabel(number).c_str(),
                 unsigned(versionHigh & 0xFF), unsigned(versionMid & 0xFF), unsigned(versionLow & 0xFF));
  }
}

void RoutineCompiler::endRoutine() {
  append(kRoutineEndWord);
  if (listing) std::fprintf(listing, "endRoutine();\n");
}

// The number goes in unmasked and must be a valid one: routine 0x12 gives 0x20000012.
void RoutineCompiler::callSubroutine(int number) {
  append(0x20000000u | uint32_t(number));
  if (listing) std::fprintf(listing, "\ncallSubroutine(%s);\n\n", routineLabel(number).c_str());
}

// Routine 0x12, index 0x34 and count 3 give 0x20433412.
void RoutineCompiler::callSubroutineIndexed(int routine, int index, int count) {
  append(0x20400000u | uint32_t(count & 0xF) << 16 | uint32_t(index & 0xFF) << 8 | uint32_t(routine & 0xFF));
  if (listing) {
    std::fprintf(listing, "\ncallSubroutineIndexed(%s, %s, %d);\n\n", routineLabel(routine).c_str(),
                 constantLabel(index).c_str(), count);
  }
}

// The bytes are routine numbers, packed four to a word with the first lowest and the last word
// filled up with 0xFF. Five bytes 1 to 5 become 0x04030201 and 0xFFFFFF05 after the header word.
// The header has four bits for n, so n has to stay within 15.
void RoutineCompiler::callSubroutineIndexedImmediate(int selector, int n, const uint8_t* bytes) {
  if (n < 0) n = 0;
  append(0x20800000u | uint32_t(n & 0xF) << 16 | uint32_t(selector & 0xFF) << 8);
  for (int i = 0; i < n; i += 4) {
    uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      uint32_t b = i + j < n ? bytes[i + j] : 0xFF;
      word |= b << (8 * j);
    }
    append(word);
  }
  if (listing) {
    std::fprintf(listing, "\ncallSubroutineIndexedImmediate(%s, %d", constantLabel(selector).c_str(), n);
    for (int i = 0; i < n; ++i) std::fprintf(listing, ", %s", routineLabel(bytes[i]).c_str());
    std::fprintf(listing, ");\n\n");
  }
}

// Testing bits 4 to 7 for "not 3" means negate 1, less 0, shift 4, widthMinus1 3 and value 3,
// which gives 0x3C430003.
void RoutineCompiler::poll(int negate, int less, int shift, int widthMinus1, int value, const char* commentText) {
  append(0x38000000u | uint32_t(negate & 1) << 26 | uint32_t(less & 1) << 25 | uint32_t(shift & 0x1F) << 20 |
         uint32_t(widthMinus1 & 0xF) << 16 | uint32_t(value & 0xFFFF));
  if (listing) {
    unsigned mask = unsigned((1ull << ((widthMinus1 & 0xF) + 1)) - 1);
    std::fprintf(listing, "poll(%d, %d, %d, %d, 0x%x); // %s(((reg >> %d) & 0x%x) %s 0x%x) %s\n", negate, less,
                 shift, widthMinus1, unsigned(value), negate ? "!" : "", shift, mask, less ? "<" : "=",
                 unsigned(value), orEmpty(commentText));
  }
}

void RoutineCompiler::i2cWriteWeb(int kind, int reg, int value, const char* commentText) {
  // Kinds 1, 2 and 4 map to the codes 4, 5 and 6, and other kinds to 0. Kind 2 writing 0x55 to
  // register 0x3012 gives 0x45553012.
  uint32_t d = kind == 1 ? 4 : kind == 2 ? 5 : kind == 4 ? 6 : 0;
  append(0x40000000u | d << 24 | uint32_t(value & 0xFF) << 16 | uint32_t(reg & 0xFFFF));
  if (listing) {
    char regText[16];
    std::snprintf(regText, sizeof regText, "0x%x", unsigned(reg));
    std::fprintf(listing, "i2cWriteWeb(%d, %s, 0x%x); // 0x%x %s\n", kind, regText, unsigned(value & 0xFF),
                 unsigned(reg), orEmpty(commentText));
  }
}

// The word has the layout of i2cWriteWeb() for kind 2, with bit 27 set and 0xFF in the value byte;
// the listing shows the same 2 and 0xff.
void RoutineCompiler::i2cReadWeb(int reg, const char* commentText) {
  append(0x4DFF0000u | uint32_t(reg & 0xFFFF));
  if (listing) {
    char regText[16];
    std::snprintf(regText, sizeof regText, "0x%x", unsigned(reg));
    std::fprintf(listing, "i2cReadWeb(%d, %s, 0x%x); // 0x%x %s\n", 2, regText, 0xffu, unsigned(reg),
                 orEmpty(commentText));
  }
}

void RoutineCompiler::i2cWriteWebImm(int reg, int value, const char* commentText) {
  int page = reg & 0xFF00;
  // The write word holds only the register's low byte, so the high byte goes ahead in a page word
  // whenever it changes. Writing 0x155 to 0x3012 gives 0x65000030 and 0x6D015512; a following
  // write to 0x3014 needs one word.
  if (page != currentPage) {
    append(0x65000000u | (uint32_t(reg & 0xFFFF) >> 8));
    currentPage = page;
  }
  append(0x6D000000u | uint32_t(value & 0xFFFF) << 8 | uint32_t(reg & 0xFF));
  if (listing) {
    char regText[16];
    std::snprintf(regText, sizeof regText, "0x%x", unsigned(reg));
    std::fprintf(listing, "i2cWriteWebImm(%d, %s, 0x%x); // 0x%x %s\n", 2, regText, unsigned(value),
                 unsigned(reg), orEmpty(commentText));
  }
}

void RoutineCompiler::microSleep(int microseconds, const char* commentText) {
  // The field has 24 bits, so the longest sleep is 16777215 microseconds; 5000 gives 0xF8001388.
  append(0xF8000000u | (uint32_t(microseconds) & 0xFFFFFF));
  if (listing) {
    if (commentText) {
      std::fprintf(listing, "microSleep(%d); // %s\n", microseconds, commentText);
    } else {
      std::fprintf(listing, "microSleep(%d);\n", microseconds);
    }
  }
}

// Takes two words, the value unmasked in the second. No listing line is printed for them.
void RoutineCompiler::writeRegister(uint32_t address, uint32_t value) {
  append(0xC0000000u | (address & 0x1FFFFF));
  append(value);
}

void RoutineCompiler::emitAddressWord(uint32_t address) { append(0xA0000000u | (address & 0x1FFFFF)); }

// b lies directly above the 21 address bits: 0xFF with address 0 gives 0x9FE00000.
void RoutineCompiler::emitByteAddressWord(uint32_t b, uint32_t address) {
  append(0x80000000u | (b & 0xFF) << 21 | (address & 0x1FFFFF));
}

void RoutineCompiler::finish(uint32_t*& words, int& count) {
  // The test for an empty buffer comes first, as end[-1] would otherwise lie before its start. An
  // empty routine becomes a single end word.
  if (begin && (end == begin || end[-1] != kRoutineEndWord)) append(kRoutineEndWord);
  words = begin;
  // Must be counted before end is rewound below. The words stay in the buffer until the next
  // routine overwrites them.
  count = wordCount();
  currentPage = 0x10000;
  end = begin;
}

// Definitions count only below one of the two section headings. When a heading is missing the
// result is false, but the names read so far stay defined.
bool RoutineCompiler::loadNames(const char* path) {
  FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) {
    std::fprintf(stderr, "Cannot open '%s'\n", orEmpty(path));
    return false;
  }
  enum Section { kNone, kRoutines, kConstants } section = kNone;
  bool sawRoutines = false, sawConstants = false;
  char line[4096];
  while (std::fgets(line, sizeof line, file)) {
    switch (line[0]) {
      case '\n':
      case '\r':
      case ' ':
      case ';':
        continue;
      case '/':
        if (std::strncmp(line, "// [ROUTINES]", 13) == 0) {
          section = kRoutines;
          sawRoutines = true;
        } else if (std::strncmp(line, "// [REGISTERS AND CONSTANTS]", 28) == 0) {
          section = kConstants;
          sawConstants = true;
        }
        continue;
      case '[':
        commentRaw(line);
        continue;
      default:
        break;
    }
    char name[512];
    unsigned hexValue = 0;
    int value = 0;
    // Hexadecimal has to be tried first: %d would read the 0 of "0x12" and accept it as the value.
    if (std::sscanf(line, "# define %511s 0x%x", name, &hexValue) == 2) {
      value = int(hexValue);
    } else if (std::sscanf(line, "# define %511s %d", name, &value) != 2) {
      continue;
    }
    if (section == kRoutines) {
      std::printf("defining routine '%s' = 0x%x\n", name, unsigned(value));
      defineRoutine(name, value);
    } else if (section == kConstants) {
      std::printf("defining constant '%s' = 0x%x\n", name, unsigned(value));
      defineConstant(name, value);
    }
  }
  std::fclose(file);
  if (sawRoutines && sawConstants) return true;
  std::fprintf(stderr, "Didn't see all sections\n");
  return false;
}

void RoutineCompiler::defineRoutine(const char* name, int number) {
  // A second name for the same number replaces the label, while both names still lead to the
  // number.
  routineNames[number] = orEmpty(name);
  routineNumbers[orEmpty(name)] = number;
}

void RoutineCompiler::defineConstant(const char* name, int value) {
  constantNames[value] = orEmpty(name);
  constantValues[orEmpty(name)] = value;
}

int RoutineCompiler::routineNumber(const char* name) {
  auto found = routineNumbers.find(orEmpty(name));
  if (found == routineNumbers.end()) {
    std::printf("cannot find routine %s\n", orEmpty(name));
    // Callers must check for -1 before they put the number into a word.
    return -1;
  }
  return found->second;
}

std::string RoutineCompiler::routineName(int number) const {
  auto found = routineNames.find(number);
  return found == routineNames.end() || found->second.empty() ? "Unknown routine" : found->second;
}

int RoutineCompiler::constantValue(const char* name) {
  auto found = constantValues.find(orEmpty(name));
  if (found == constantValues.end()) {
    std::printf("Bomb: cannot find constant or register\n");
    // Storing the name with 0 limits the message to the first lookup; later ones find the 0.
    constantValues[orEmpty(name)] = 0;
    return 0;
  }
  return found->second;
}

std::string RoutineCompiler::constantName(int value) const {
  auto found = constantNames.find(value);
  return found == constantNames.end() || found->second.empty() ? "Unknown register" : found->second;
}

void RoutineCompiler::cutAtComma(char* text) {
  if (char* at = text ? std::strchr(text, ',') : nullptr) *at = '\0';
}

void RoutineCompiler::cutAtParenthesis(char* text) {
  if (char* at = text ? std::strchr(text, ')') : nullptr) *at = '\0';
}
