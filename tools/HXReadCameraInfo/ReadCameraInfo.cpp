/*
 * Lists the attached cameras by serial number, then opens them one at a time, reads their facts
 * and prints a report on standard output. ReadCameraInfoMain collects the serial numbers first and
 * hands the whole list to reportCamera, which fills a CameraFacts and passes it to printReport
 * only once its reads have succeeded. HX_CALL leaves reportCamera at the first failed call by way
 * of reportFailure; the resulting code 1 stops the run, while code 2 skips one camera and lets the
 * next follow. The name functions and FormatCalibrationTime turn raw numbers into text and touch
 * no camera.
 */
#include "ReadCameraInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "hxapi/HXAPI.h"
#include "hxapi/HXEnums.h"
#include "hxapi/HXPlatformCamera.h"
#include "hxapi/HXPrivate.h"

namespace {

struct CameraDeleter {
    // unique_ptr doesn't run its deleter on a null pointer, so a failed HXCreate never leads to
    // HXDestroy.
    void operator()(HXAPI* camera) const { HXDestroy(camera); }
};
using CameraHolder = std::unique_ptr<HXAPI, CameraDeleter>;

// Everything read from one camera before anything of it is printed.
struct CameraFacts {
    uint32_t serialNumber = 0;
    uint8_t moduleVersion[4] = {};
    uint32_t imagerModelNumber = 0;
    int32_t oemId = 0;
    uint32_t moduleRevisionNumber = 0;
    uint32_t headVersion = 0;
    // Seconds since 1970 UTC, the form FormatCalibrationTime takes; it may be NaN or out of range.
    double calibrationDate = 0;
    HXEmitterType emitterType = HX_EMITTER_NONE;
    HXLensType lensType = HX_LENS_UNKNOWN;
    HXLensCoatingType lensCoatingType = HX_LENS_COATING_UNKNOWN;
    int32_t nominalBaseline = 0;
    HXLensType thirdLensType = HX_LENS_UNKNOWN;
    HXLensCoatingType thirdLensCoatingType = HX_LENS_COATING_UNKNOWN;
    int32_t thirdNominalBaseline = 0;
    uint8_t prq = 0;
    // Set only when the camera hands out a platform interface; while false, the platform fields
    // below keep their defaults and printReport leaves them out.
    bool hasPlatformCamera = false;
    uint8_t platformCameraSupport = 0;
    int32_t platformCameraFocus = 0;
    int32_t platformNominalBaseline[3] = {};
    HXLensType platformLensType = HX_LENS_UNKNOWN;
    HXPlatformImagerType platformImagerType = HX_IMAGER_UNKNOWN;
};

// Shared fallback of the three name functions. It keeps the raw number visible: "lens type" with
// 12 gives "Other lens type (12), application needs update".
std::ostream& otherName(std::ostream& out, const char* what, int32_t type) {
    return out << "Other " << what << " (" << type << "), application needs update";
}

// Reports the failed call at `line` with the camera's last error and waits for a key.
int reportFailure(HXAPI* camera, int line) {
    std::cerr << "\nHXAPI call failed at "
              << "ReadCameraInfo"
              << ":" << line << "!";
    // A null camera means creation itself failed, so there is no object to ask for a last error
    // and a general failure status is shown instead.
    if (camera != nullptr) {
        std::cerr << "\n  status:  " << HXStatusString(camera->getLastErrorStatus())
                  << "\n  details: " << camera->getLastErrorText() << std::endl;
    } else {
        std::cerr << "\n  status:  " << HXStatusString(HX_FAILURE) << "\n  details: "
                  << "no camera object was created" << std::endl;
    }
    // std::endl flushes the prompt before the read below blocks; at end of input that read returns
    // at once.
    std::cerr << "\n hit return to exit " << std::endl;
    std::cin.get();
    // Becomes the return value of reportCamera, where 1 tells ReadCameraInfoMain to stop.
    return 1;
}

// Each failing call reports its own source line.
#define HX_CALL(camera, call)                                \
    do {                                                     \
        if (!(call)) return reportFailure(camera, __LINE__); \
    } while (false)

// The camera must still be open here: the library and firmware versions are asked of it directly,
// while the other values come from `f`.
void printReport(HXAPI& camera, const CameraFacts& f) {
    std::ostream& out = std::cout;
    out << "HXAPI version:           " << camera.getSoftwareVersionString() << "\n\n";
    out << "Camera:                  " << (f.prq == 1 ? "PRQ" : "non-PRQ") << std::endl;
    out << "Serial number:           " << f.serialNumber << std::endl;
    out << "Firmware version:        " << camera.getFirmwareVersionString() << std::endl;
    out << "OEM ID:                  " << f.oemId << std::endl;
    out << "Info contents version:   " << f.headVersion << std::endl;
    // The bytes are widened to unsigned because a stream prints a uint8_t as a character: 17 must
    // appear as "17", not as a control code.
    out << "Module Version:          " << unsigned{f.moduleVersion[0]} << "." << unsigned{f.moduleVersion[1]}
        << "." << unsigned{f.moduleVersion[2]} << "." << unsigned{f.moduleVersion[3]} << std::endl;
    out << "Imager Model number:     " << f.imagerModelNumber << std::endl;
    out << "Module Revision number:  " << f.moduleRevisionNumber << std::endl;
    out << "Calibrated on:           " << FormatCalibrationTime(f.calibrationDate) << "\n\n";
    out << "Emitter type:            ";
    // The enum converts to int32_t for the name functions, so a number without a name still
    // reaches their fallback text.
    EmitterTypeName(out, f.emitterType) << "\n\n";
    out << "Lens type:               ";
    LensTypeName(out, f.lensType) << std::endl;
    out << "Lens coating type:       ";
    LensCoatingTypeName(out, f.lensCoatingType) << std::endl;
    out << "Nominal baseline:        " << f.nominalBaseline << " mm\n\n";
    out << "Third lens type:         ";
    LensTypeName(out, f.thirdLensType) << std::endl;
    out << "Third lens coating type: ";
    LensCoatingTypeName(out, f.thirdLensCoatingType) << std::endl;
    out << "Third nominal baseline:  " << f.thirdNominalBaseline << " mm\n\n";
    if (f.hasPlatformCamera) {
        out << "  Platform camera support:   " << unsigned{f.platformCameraSupport} << std::endl;
        out << "  Platform camera focus:     " << f.platformCameraFocus << std::endl;
        out << "  Platform nominal baseline: " << f.platformNominalBaseline[0] << ","
            << f.platformNominalBaseline[1] << "," << f.platformNominalBaseline[2] << " mm\n";
        out << "  Platform lens type:        ";
        LensTypeName(out, f.platformLensType) << std::endl;
        out << "  Platform imager type:      " << int32_t{f.platformImagerType} << "\n\n";
    }
}

// 0 reported, 1 a failed call, 2 a camera that cannot be opened as the one listed at `index`.
// `serials` holds every listed camera's serial number.
int reportCamera(int index, const std::vector<uint32_t>& serials) {
    // `index` must lie in 0 to serials.size() - 1; the vector access does not check it.
    const uint32_t serial = serials[size_t(index)];
    // Neither copy of its module information read back: there is no serial number to print or to
    // open it by (the first camera would be opened instead).
    if (serial == 0 || serial == 0xFFFFFFFFu) {
        std::cout << "\nCamera " << index << ": no readable module information" << std::endl;
        return 2;
    }
    // Cameras are opened by serial number: of two that share one, either could be opened.
    if (std::count(serials.begin(), serials.end(), serial) > 1) {
        std::cout << "\nCamera " << index << ": serial number " << serial
                  << " is listed for more than one camera" << std::endl;
        return 2;
    }
    // Goes out before the camera is opened, so after a failed call this heading is the last thing
    // on standard output for that camera.
    std::cout << "\nSerial number " << serial << " data: " << std::endl;

    // Owns the camera for this call only: every return below destroys it, so one camera is closed
    // before the next is opened. reportFailure runs before that, while the last error can still be
    // read.
    CameraHolder holder(HXCreate(HX_PLATFORM_LIVE));
    HXAPI* camera = holder.get();
    if (camera == nullptr) return reportFailure(nullptr, __LINE__);
    HX_CALL(camera, camera->openDevice(static_cast<int>(serial)));
    HX_CALL(camera, camera->probeConfiguration());
    // The maintenance getters belong to a separate interface of the same object. The cast yields
    // null if the object does not implement it, and the next line treats that as a failed call.
    auto* maintenance = dynamic_cast<HXPrivate*>(camera);
    HX_CALL(camera, maintenance != nullptr);

    CameraFacts f;
    uint8_t* v = f.moduleVersion;
    // Read before the other facts, so that the identity check below can reject a wrong camera
    // before anything of it is gathered.
    HX_CALL(camera, camera->getCameraSerialNumber(f.serialNumber));
    // A serial number no longer listed (the camera left) opens the first camera found instead.
    if (f.serialNumber != serial) {
        std::cout << "Camera " << index << ": the camera opened has serial number " << f.serialNumber
                  << ", not the one listed" << std::endl;
        return 2;
    }
    HX_CALL(camera, maintenance->getModuleModelNumber(&v[0], &v[1], &v[2], &v[3]));
    HX_CALL(camera, maintenance->getImagerModelNumber(&f.imagerModelNumber));
    HX_CALL(camera, maintenance->getOEMID(&f.oemId));
    HX_CALL(camera, maintenance->getModuleRevisionNumber(&f.moduleRevisionNumber));
    HX_CALL(camera, maintenance->getCameraHeadVersion(&f.headVersion));
    HX_CALL(camera, maintenance->getCalibrationDate(&f.calibrationDate));
    HX_CALL(camera, maintenance->getEmitterType(f.emitterType));
    HX_CALL(camera, maintenance->getLensType(&f.lensType));
    HX_CALL(camera, maintenance->getLensCoatingType(&f.lensCoatingType));
    HX_CALL(camera, maintenance->getNominalBaseline(&f.nominalBaseline));
    HX_CALL(camera, maintenance->getLensTypeThird(&f.thirdLensType));
    HX_CALL(camera, maintenance->getLensCoatingTypeThird(&f.thirdLensCoatingType));
    HX_CALL(camera, maintenance->getNominalBaselineThird(&f.thirdNominalBaseline));
    HX_CALL(camera, maintenance->getPRQ(&f.prq));
    // A camera module without a platform camera is no error: its lines are left out.
    if (HXPlatformCamera* platform = camera->getPlatformCameraInterface()) {
        f.hasPlatformCamera = true;
        HX_CALL(camera, maintenance->getPlatformCameraSupport(&f.platformCameraSupport));
        HX_CALL(camera, platform->getPlatformCameraFocus(f.platformCameraFocus));
        HX_CALL(camera, maintenance->getNominalBaselinePlatform(f.platformNominalBaseline));
        HX_CALL(camera, maintenance->getLensTypePlatform(&f.platformLensType));
        HX_CALL(camera, maintenance->getImagerTypePlatform(&f.platformImagerType));
    }

    // Reached only after every read above has succeeded, so a failing getter never leaves a partly
    // printed report.
    printReport(*camera, f);
    return 0;
}

#undef HX_CALL

}  // namespace

std::string FormatCalibrationTime(double seconds) {
    // An erased or damaged head gives such values; converting them to a time is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return {};
    // trunc cuts toward zero, so a time before 1970 gets a negative fraction: -1.25 splits into -1
    // and -0.25, which the step below turns into -2 and 0.75.
    double whole = std::trunc(seconds);
    double fraction = seconds - whole;
    if (fraction < 0) {
        // Before 1970 the time lies below its whole seconds: 23:59:58.75, not 23:59:59 and -25.
        whole -= 1;
        fraction += 1;
    }
    // Fits a 64-bit time_t: the check above keeps the magnitude below 9.2e18, just under 2^63.
    const auto time = static_cast<std::time_t>(whole);
    std::tm calendar{};
    // Null when the year does not fit the int in std::tm. 1e18 seconds passes the range check but
    // lies some 30 billion years ahead, so it ends here with an empty text.
    if (gmtime_r(&time, &calendar) == nullptr) return {};
    char text[81];
    // Returns the length without the terminator, or 0 if the text does not fit the buffer, whose
    // contents are then unspecified.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar);
    if (length == 0) return {};
    int hundredths = static_cast<int>(fraction * 100);
    // For example, -1e-20 becomes whole -1 and a fraction that rounds to exactly 1.0, giving 100;
    // the cap keeps two digits and yields 23:59:59.99.
    if (hundredths > 99) hundredths = 99;  // a fraction just below 1 that rounded up
    char tail[24];
    std::snprintf(tail, sizeof tail, ".%02d UTC", hundredths);
    return std::string(text, length) + tail;
}

std::ostream& LensTypeName(std::ostream& out, int32_t type) {
    // The position in the table is the type number, so a new name goes at the end; inserting one
    // earlier would rename all the types after it.
    static const char* const names[] = {
        "Unknown lens type",
        "Lensor HXL103: Internal standard",
        "Lensor HXL 821C",
        "Lensor HXL 202A",
        "Lensor HXL 203",
        "Pentar cmount lens 25mm",
        "Lensor HXL 924a",
        "58 degree lenses on the AZW boards (HX-526)",
        "50 HFOV 38 VFOV (60DFOV): CTM2/6 Module L&R",
        "Nuvmax 67.8 x 41.4 degs in 1080p",
        "Nuvmax 71.7 x 44.2 degs in 1080p",
        "Nuvmax 58.9 x 45.9 degs in VGA",
    };
    // The size is cast to signed so that the comparison stays signed. The bound follows the table:
    // with twelve names, 11 is the last one found and 12 takes the fallback.
    if (type >= 0 && type < static_cast<int32_t>(std::size(names))) return out << names[type];
    return otherName(out, "lens type", type);
}

std::ostream& LensCoatingTypeName(std::ostream& out, int32_t type) {
    static const char* const names[] = {
        "Unknown lens coating type",
        "IR coating",
        "No IR coating",
        "Visible-light block / IR pass",
        "Visible-light block / IR pass 43 nm width",
    };
    if (type >= 0 && type < static_cast<int32_t>(std::size(names))) return out << names[type];
    return otherName(out, "lens coating type", type);
}

std::ostream& EmitterTypeName(std::ostream& out, int32_t type) {
    static const char* const names[] = {
        "No emitter",
        "Laser Driver 2, NO PWM Controls",
        "Laser Driver 3",
    };
    if (type >= 0 && type < static_cast<int32_t>(std::size(names))) return out << names[type];
    return otherName(out, "emitter type", type);
}

int ReadCameraInfoMain() {
    try {
        const int count = HXGetNumberOfCameras(false);
        std::cout << "Number of HX Cameras Detected " << count << std::endl;
        std::vector<uint32_t> serials;
        // The list is completed before any camera is opened, because reportCamera must see later
        // cameras' serial numbers to detect a duplicate.
        for (int index = 0; index < count; ++index) serials.push_back(HXGetCameraSerialNumber(index));
        // Stays 1 once a camera has been skipped: codes 0, 2, 0 still report the third camera and
        // then return 1. With no cameras both loops are passed over and 0 is returned.
        int result = 0;
        for (int index = 0; index < count; ++index) {
            // The first failed call ends the run; later cameras are not reported.
            const int reported = reportCamera(index, serials);
            if (reported == 1) return 1;
            if (reported == 2) result = 1;
        }
        return result;
    } catch (const std::exception& error) {
        // The library reports through return values; this is out of memory or a stream fault.
        std::cerr << "\nReadCameraInfo: " << error.what() << std::endl;
        return 1;
    }
}
