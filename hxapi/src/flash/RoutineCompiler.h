#pragma once
// Builds camera routines: each emitter appends its instruction word(s) to a caller's word buffer
// and, while a listing file is open, prints the instruction as one line of a routine script.
// One compiler per routine, used on one thread.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

constexpr uint32_t kRoutineEndWord = 0x28000000;
constexpr int kRoutineBufferWords = 1024;  // callers' buffers; at most 1023 words are written

class RoutineCompiler {
public:
  RoutineCompiler() = default;
  ~RoutineCompiler();
  RoutineCompiler(const RoutineCompiler&) = delete;
  RoutineCompiler& operator=(const RoutineCompiler&) = delete;

  // words must hold kRoutineBufferWords words.
  void attachBuffer(uint32_t* words);

  bool openListing(const char* path);
  void closeListing();
  bool hasListing() const { return listing != nullptr; }

  void comment(const char* text);
  void commentRaw(const char* text);  // the text keeps its own line end
  void emitWord(uint32_t word);

  void startRoutine(int number, int versionHigh, int versionMid, int versionLow);
  void endRoutine();
  void callSubroutine(int number);
  void callSubroutineIndexed(int routine, int index, int count);
  void callSubroutineIndexedImmediate(int selector, int n, const uint8_t* bytes);
  void poll(int negate, int less, int shift, int widthMinus1, int value, const char* commentText = "");
  void i2cWriteWeb(int kind, int reg, int value, const char* commentText = "");
  void i2cReadWeb(int reg, const char* commentText = "");
  void i2cWriteWebImm(int reg, int value, const char* commentText = "");
  void microSleep(int microseconds, const char* commentText = nullptr);
  void writeRegister(uint32_t address, uint32_t value);
  // The two word forms that no routine of the host uses yet.
  void emitAddressWord(uint32_t address);
  void emitByteAddressWord(uint32_t b, uint32_t address);

  // Ends the routine (adds the end word unless it is already last), hands out the words and
  // rewinds the buffer for the next routine.
  void finish(uint32_t*& words, int& count);

  bool loadNames(const char* path);
  void defineRoutine(const char* name, int number);
  void defineConstant(const char* name, int value);
  int routineNumber(const char* name);
  std::string routineName(int number) const;
  int constantValue(const char* name);
  std::string constantName(int value) const;

  // Cut a text in place at its first ',' or at its first ')'.
  static void cutAtComma(char* text);
  static void cutAtParenthesis(char* text);

  int wordCount() const { return begin ? int(end - begin) : 0; }
  FILE* listingFile() const { return listing; }

private:
  void append(uint32_t word);
  std::string routineLabel(int number);   // name or number, for the listing
  std::string constantLabel(int value);

  uint32_t* begin = nullptr;
  uint32_t* end = nullptr;
  uint32_t* limit = nullptr;
  int capacity = 0;
  int reserved = 0;
  FILE* listing = nullptr;
  int currentPage = 0x10000;
  std::map<int, std::string> routineNames;
  std::map<std::string, int> routineNumbers;
  std::map<int, std::string> constantNames;
  std::map<std::string, int> constantValues;
};
