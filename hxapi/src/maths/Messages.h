#pragma once
// The library's message handler: the process-wide function that receives error texts of the
// calibration maths (chiefly matrix allocation reports). Any thread may report; the handler runs on
// the reporting thread.

using MessageHandler = int (*)(const char* text);

// Default handler: writes the text (cut to 499 characters) to the library log; returns 1.
int showMessageBox(const char* text);
// Calls the current handler with text and returns its result.
int reportMessage(const char* text);
// Replaces the handler; null restores the default.
void setMessageHandler(MessageHandler handler);
MessageHandler getMessageHandler();
