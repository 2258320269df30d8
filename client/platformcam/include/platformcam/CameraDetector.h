#pragma once
// Finding the host's platform camera among the video capture sources. Detection keeps no state:
// every call enumerates the sources again, and may run on several threads at once.

#include <memory>
#include <string>
#include <vector>

#include "platform/comptr.h"
#include "platform/mfobjects.h"

// One enumerated video capture source.
struct CaptureSourceRecord {
    std::u16string friendlyName;  // at most 255 characters
    std::u16string symbolicLink;  // at most 255 characters
    int32_t panelCode = 0;        // 2: back panel; 0: unknown
    ATL::CComPtr<IMFActivate> activate;
};

// The panel code of an ACPI _PLD buffer (bits 3 to 5 of byte 8 through {5, 6, 3, 4, 1, 2, 0, 0}); 0
// for a buffer too short to hold the field.
int32_t PanelCodeFromLocation(const uint8_t* pld, size_t size);

// The video capture sources present now, in enumeration order; empty when enumeration fails.
std::vector<CaptureSourceRecord> EnumerateCaptureSources();

class CameraDetector {
public:
    explicit CameraDetector(std::u16string friendlyName) : m_friendlyName(std::move(friendlyName)) {}
    virtual ~CameraDetector() = default;
    // True when the camera is present; its record is copied to `out` when given.
    virtual bool Detect(CaptureSourceRecord* out) = 0;
    virtual const std::u16string& FriendlyName() const { return m_friendlyName; }

private:
    std::u16string m_friendlyName;
};

// The first source whose friendly name equals the held one exactly.
class FriendlyNameDetector : public CameraDetector {
public:
    using CameraDetector::CameraDetector;
    bool Detect(CaptureSourceRecord* out) override;
};

// A back-panel source whose upper-cased link holds "#QRN34", two digits and "#"; else, when a name is
// held, the friendly-name detector's answer.
class VarekDetector : public CameraDetector {
public:
    using CameraDetector::CameraDetector;
    bool Detect(CaptureSourceRecord* out) override;
    // The link test alone.
    static bool IsPlatformCameraLink(const std::u16string& link);
};

// Reads HKLM Software\Quorin\TQKIV\Varek "CameraFriendlyName" (empty when missing or longer than
// 511 characters) and makes a detector holding it.
std::shared_ptr<VarekDetector> CreateVarekDetector();
// The process-wide detector, made by CreateVarekDetector on first use.
std::shared_ptr<VarekDetector> ProcessVarekDetector();
