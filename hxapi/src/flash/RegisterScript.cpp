/*
 * Turns a text script of register writes and polls into one routine in the caller's compiler,
 * choosing the instruction by a line's first character and then by the first scan pattern that
 * fits. The header word waits until a line needs it, so that a version comment above can still
 * fill it. A MIPI data rate is kept until a lanes line turns the two into a routine name, which
 * the compiler must already know. The remaining functions are independent helpers.
 */
#include "flash/RegisterScript.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash/RoutineCompiler.h"

namespace {

// The line without its line end, for use as an instruction's listing comment.
std::string withoutLineEnd(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// The tests run from the top down, so each needs only its lower limit. Where bands of equal width
// adjoin, the rate is rounded down to the step: 445 gives 400 to 450, 285 gives 270 to 300.
// Testing for 251 leaves 250 itself in the band 240 to 250.
bool mipiRateBand(int r, int& lo, int& hi) {
  auto floorTo = [r](int step) { return r / step * step; };
  if (r >= 400) {
    lo = floorTo(50), hi = lo + 50;
  } else if (r >= 360) {
    lo = 360, hi = 400;
  } else if (r >= 270) {
    lo = floorTo(30), hi = lo + 30;
  } else if (r >= 251) {
    lo = 250, hi = 270;
  } else if (r >= 241) {
    lo = 240, hi = 250;
  } else if (r >= 211) {
    lo = 210, hi = 240;
  } else if (r >= 201) {
    lo = 200, hi = 210;
  } else if (r >= 161) {
    lo = floorTo(20), hi = lo + 20;
  } else if (r >= 141) {
    lo = floorTo(10), hi = lo + 10;
  } else if (r >= 111) {
    lo = floorTo(15), hi = lo + 15;
  } else if (r >= 81) {
    lo = floorTo(10), hi = lo + 10;
  } else {
    lo = hi = 0;
    return false;
  }
  return true;
}

// The mask 0xF0 gives shift 4 and widthMinus1 3. Bits above the first gap are ignored, so 0x0F0F
// gives 0 and 3.
void maskBitField(uint32_t mask, int& shift, int& widthMinus1) {
  shift = 0;
  while (shift < 32 && !(mask >> shift & 1)) ++shift;
  int count = 0;
  while (shift + count < 32 && (mask >> (shift + count) & 1)) ++count;
  widthMinus1 = count - 1;
}

// Words go straight into the compiler's buffer, so after a failed set-up lookup the part already
// emitted stays there without an end word.
bool compileRegisterScript(RoutineCompiler& compiler, const char* path, int routineNumber) {
  FILE* file = path ? std::fopen(path, "r") : nullptr;
  if (!file) return false;
  compiler.comment(path);

  int version[3] = {-1, -1, -1};
  bool started = false;
  bool ok = true;
  int rate = 0;
  char line[4096];
  while (ok && std::fgets(line, sizeof line, file)) {
    const char first = line[0];
    if (first == '\n' || first == '\r' || first == ' ') continue;
    if (first == ';') {
      compiler.commentRaw(line + 1);
      if (!started) {
        unsigned v[3];
        int fields = std::sscanf(line, "; version 0x%x.0x%x.0x%x", &v[0], &v[1], &v[2]);
        if (fields == 3) {
          for (int i = 0; i < 3; ++i) version[i] = int(v[i]);
        } else {
          int d[3];
          if (std::sscanf(line, "; version %d.%d.%d", &d[0], &d[1], &d[2]) == 3) {
            for (int i = 0; i < 3; ++i) version[i] = d[i];
          }
        }
      }
      continue;
    }
    if (first == '[') {
      compiler.commentRaw(line);
      continue;
    }
    // Lines starting with '/' get here too, as they may emit a call, which has to follow the
    // header word.
    if (!started) {
      if (version[0] < 0 || version[1] < 0 || version[2] < 0) {
        std::printf("Warning: no version specified for file '%s'\n", path);
        version[0] = version[1] = version[2] = 0;
      }
      compiler.startRoutine(routineNumber, version[0], version[1], version[2]);
      started = true;
    }
    if (first == '/') {
      int lanes = 0;
      double dataRate = 0;
      if (std::sscanf(line, "// MIPI_DATA_RATE = %lf", &dataRate) == 1) {
        // The fraction is dropped: 445.5 followed by 4 lanes asks for
        // SETUP_WEB_MIPI_4_400_450_SUB. A lanes line with no rate before it stays a comment.
        rate = int(dataRate);
      } else if (std::sscanf(line, "// MIPI_LANES = %d", &lanes) == 1 && rate != 0) {
        int lo = 0, hi = 0;
        if (!mipiRateBand(rate, lo, hi)) std::printf("Cannot support mipi rates less than 80mbits\n");
        char name[96];
        std::snprintf(name, sizeof name, "SETUP_WEB_MIPI_%d_%d_%d_SUB", lanes, lo, hi);
        int number = compiler.routineNumber(name);
        if (number < 0) {
          // A call of routine -1 would be the word 0xFFFFFFFF in a routine the camera runs.
          std::printf("Cannot find routine %s\n", name);
          ok = false;
          break;
        }
        compiler.callSubroutine(number);
      }
      compiler.commentRaw(std::strlen(line) >= 2 ? line + 2 : "");
      continue;
    }

    const std::string text = withoutLineEnd(line);
    unsigned reg = 0, mask = 0, hexValue = 0, value = 0;
    int decimalValue = 0, delay = 0;
    char word[4096];
    // The full poll patterns come first because the two-field pattern below would match those
    // lines as well.
    if (std::sscanf(line, "POLL_REG = 0x%x, 0x%x, !=%d, DELAY=%d, TIMEOUT=100", &reg, &mask, &decimalValue,
                    &delay) == 4) {
      int shift = 0, widthMinus1 = 0;
      // The poll word carries no register number, so the read has to precede it. DELAY=5 sleeps
      // 5000 microseconds.
      compiler.microSleep(delay * 1000);
      compiler.i2cReadWeb(int(reg), text.c_str());
      // With 16 mask bits the width minus one is at most 15, which fits poll()'s four-bit field.
      maskBitField(mask & 0xFFFF, shift, widthMinus1);
      compiler.poll(1, 0, shift, widthMinus1, decimalValue, text.c_str());
    } else if (std::sscanf(line, "POLL_REG = 0x%x, 0x%x, <0x%x, DELAY=%d, TIMEOUT=100", &reg, &mask, &hexValue,
                           &delay) == 4) {
      int shift = 0, widthMinus1 = 0;
      compiler.microSleep(delay * 1000);
      compiler.i2cReadWeb(int(reg), text.c_str());
      maskBitField(mask & 0xFFFF, shift, widthMinus1);
      compiler.poll(0, 1, shift, widthMinus1, int(hexValue), text.c_str());
    } else if (std::sscanf(line, "POLL_REG = 0x%x, 0x%x", &reg, &mask) == 2) {
      std::printf("TODO: handle other polls...\n");
      compiler.microSleep(100000, text.c_str());
    } else if (int fields = std::sscanf(line, "REG = 0x%x, 0x%x %4095s", &reg, &value, word); fields >= 2) {
      compiler.i2cWriteWebImm(int(reg), int(value), fields == 3 ? word : "");
    } else {
      compiler.commentRaw(line);
    }
  }
  std::fclose(file);
  if (!ok) return false;
  // finish() finds this end word in place and adds no second one.
  compiler.emitWord(kRoutineEndWord);
  if (FILE* listing = compiler.listingFile()) std::fprintf(listing, "endRoutine();\n");
  return true;
}

const char* versionText(uint32_t value) {
  thread_local char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(value >> 24), int(value >> 16 & 0xFF), int(value >> 8 & 0xFF),
                int(value & 0xFF));
  return text;
}

uint32_t packVersion(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b & 0xFF) << 16 | uint32_t(c & 0xFF) << 8 | uint32_t(d & 0xFF);
}

// In "mode_1280_60fps" the scan first takes 1280, finds no "fps" behind it and goes on, then takes
// 60 and stops there.
int frameRateFromName(const char* name) {
  int result = -1;
  if (name) {
    for (const char* at = name; *at; ++at) {
      int number = 0;
      if (std::sscanf(at, "_%d", &number) != 1) continue;
      result = number;
      const char* digits = at + 1;
      while (*digits && !std::isdigit(static_cast<unsigned char>(*digits))) ++digits;  // sign or blanks
      while (std::isdigit(static_cast<unsigned char>(*digits))) ++digits;
      if (std::strncmp(digits, "fps", 3) == 0) break;
      // The loop's increment then lands on the character after the digits, which may be the next
      // underscore.
      at = digits - 1;
    }
  }
  if (result < 0) std::printf("Failed to find framerate! from '%s'\n", name ? name : "");
  return result;
}
