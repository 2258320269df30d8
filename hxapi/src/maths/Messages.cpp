#include "maths/Messages.h"

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdio>

#include "core/HXLog.h"

namespace {
std::atomic<MessageHandler> messageHandler{&showMessageBox};
}

int showMessageBox(const char* text) {
    // A library loaded by a service must never block on a modal box: the text goes to the log.
    char buffer[500];
    std::snprintf(buffer, sizeof buffer, "%s", text ? text : "");
    LOG4CXX_ERROR(hxLogger(), buffer);
    return 1;
}

int reportMessage(const char* text) { return messageHandler.load(std::memory_order_acquire)(text); }

void setMessageHandler(MessageHandler handler) {
    messageHandler.store(handler ? handler : &showMessageBox, std::memory_order_release);
}

MessageHandler getMessageHandler() { return messageHandler.load(std::memory_order_acquire); }
