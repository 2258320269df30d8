#pragma once
// The core's exception family; statuses are kztStatus values and reach SDK clients unchanged.

#include <exception>
#include <stdexcept>
#include <string>

#include "kiv/SdkTypes.h"
#include "service/common/Win32Exception.h"

namespace kiv {

class CameraException : public std::exception {
public:
    // what() is "CameraException: " + message.
    explicit CameraException(const std::string& message) : m_message("CameraException: " + message) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class CameraStatusException : public CameraException {
public:
    // The message gets " (", the status in signed decimal and ")" appended.
    CameraStatusException(const std::string& message, kztStatus status)
        : CameraException(message + " (" + std::to_string(status) + ")"), m_status(status) {}
    kztStatus Status() const noexcept { return m_status; }

private:
    kztStatus m_status;
};

class UnsupportedOperationException : public CameraStatusException {
public:
    UnsupportedOperationException() : UnsupportedOperationException("Operation not supported") {}
    explicit UnsupportedOperationException(const std::string& message)
        : CameraStatusException(message, KZT_STATUS_PARAM_UNSUPPORTED) {}
};

// Thrown with -3.
class ItemUnavailableException : public CameraStatusException {
public:
    using CameraStatusException::CameraStatusException;
};

// Thrown with -201.
class DeviceFailedException : public CameraStatusException {
public:
    using CameraStatusException::CameraStatusException;
};

// Thrown with -202.
class CameraNotFoundException : public CameraStatusException {
public:
    using CameraStatusException::CameraStatusException;
};

class nullptr_exception : public std::invalid_argument {
public:
    explicit nullptr_exception(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace kiv
