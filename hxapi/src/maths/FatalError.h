#pragma once
// Error reporting of the calibration code. A fatal report composes "<program name>: <message>",
// hands it to the fatal handler and then raises the library's exception (HXError with status
// HX_INVALID_CALIBRATION and the composed text): it never returns to its caller, but it does not end
// the host process either. A warning returns when its handler allows it and raises otherwise.
// Handlers and the program name are process-wide; reports may come from any thread.

using TsFatalHandler = void (*)(const char* text);
using TsWarningHandler = bool (*)(const char* text);

[[noreturn]] void tsFatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tsWarningError(const char* format, ...) __attribute__((format(printf, 1, 2)));

void tsDefaultFatalHandler(const char* text);
bool tsDefaultWarningHandler(const char* text);

// Null restores the default handler.
void tsSetFatalHandler(TsFatalHandler handler);
void tsSetWarningHandler(TsWarningHandler handler);
// Keeps at most 511 characters.
void tsSetProgramName(const char* name);
// A copy of the program name.
const char* tsGetProgramName();
