#pragma once
// Helpers of opening and probing that stand on their own. Called from the object's one calling
// thread; no lock.

#include <string>

#include "hxapi/HXCameraHeadContents.h"

// The version text as four numbers, dots read as blanks. Throws std::runtime_error
// "Malformed version string: <text with blanks>" when any of the four is missing.
void parseFirmwareVersion(const std::string& text, int& a, int& b, int& c, int& d);

// The FileVersion text of the library's own version resource; std::runtime_error on failure.
std::string getSoftwareVersion();

// Clears the fields an older head layout leaves undefined (cached block only).
void repairCameraHead(HXCameraHeadContents& head);
