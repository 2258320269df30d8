/*
 * Simulates one camera module behind its kernel-streaming filters: an extension-unit request
 * enters through Backend, passes the fault queues and the presence check, and ends in a control
 * read, a control write or the 256-byte command channel. The channel is a small state machine in
 * which a command block produces a reply, and a flash command then turns the reads or writes after
 * that reply into page transfers. Registers, controls and flash sit in one Impl under one mutex,
 * and methods named Locked expect the caller to hold it. An incarnation number ties each filter to
 * one stay on the bus, so that a restart or unplug leaves older filters answering kHrGone. Flash
 * changes are also written through to a state file, which carries a checksum between checkpoints
 * only while it is unchanged.
 */
#include "simcam/Camera.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "CameraImpl.h"
#include "platform/ks_filter.h"
#include "platform/synch.h"
#include "simcam/FactoryImage.h"

namespace simcam {

namespace {
// Assembles the word byte by byte, so neither the host's byte order nor the alignment of p
// matters. Callers vouch for four readable bytes.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
std::array<uint8_t, 32> sha256ArrayOf(const uint8_t* p) {
    std::array<uint8_t, 32> a;
    std::memcpy(a.data(), p, 32);
    return a;
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The frame rates that have their own exposure and gain entry. powerOn fills one entry for each,
// and writeControl refuses other rates before it touches the tables.
constexpr uint32_t kExposureRates[] = {6, 15, 25, 30, 50, 60, 90};
bool rateSupported(uint32_t fps) {
    return std::find(std::begin(kExposureRates), std::end(kExposureRates), fps) != std::end(kExposureRates);
}

// Third source's picture properties: range, step, default, whether automatic is offered.
struct PropertySpec {
    // One adjustable picture setting. set() checks a value against min and max, range() reports
    // all the limits, and powerOn starts the setting at def, in automatic mode when defaultAuto is
    // set.
    LONG id, min, max, step, def;
    bool autoCapable;
    bool defaultAuto;
};
constexpr PropertySpec kProcAmp[] = {
    {VideoProcAmp_Brightness, -64, 64, 1, 0, false, false},
    {VideoProcAmp_Contrast, 0, 100, 1, 50, false, false},
    {VideoProcAmp_Hue, -180, 180, 1, 0, false, false},
    {VideoProcAmp_Saturation, 0, 100, 1, 64, false, false},
    {VideoProcAmp_Sharpness, 0, 100, 1, 50, false, false},
    {VideoProcAmp_Gamma, 100, 500, 1, 300, false, false},
    {VideoProcAmp_WhiteBalance, 2800, 6500, 10, 4600, true, true},
    {VideoProcAmp_BacklightCompensation, 0, 2, 1, 1, false, false},
    {VideoProcAmp_Gain, 0, 128, 1, 64, false, false},
};
// CameraControl_Exposure counts in powers of two of a second, so the default of -6 is 1/64 s and
// the range runs from 1/8192 s to 1/2 s.
constexpr PropertySpec kExposureSpec = {CameraControl_Exposure, -13, -1, 1, -6, true, true};
constexpr PropertySpec kPowerLineSpec = {0, 0, 2, 1, 1, true, false};  // 0 auto, 1 50 Hz, 2 60 Hz
constexpr LONG kPowerLineAuto = 0;

// Null for a property the Third source does not offer; range(), set() and get() turn that into
// E_PROP_ID_UNSUPPORTED.
const PropertySpec* procAmpSpec(LONG id) {
    for (const auto& spec : kProcAmp)
        if (spec.id == id) return &spec;
    return nullptr;
}
}  // namespace

// ---- firmware features -------------------------------------------------------------------

Features Features::fromVersion(const std::string& text) {
    Features f;
    int a, b, c, d;
    std::string spaced = text;
    std::replace(spaced.begin(), spaced.end(), '.', ' ');
    if (std::sscanf(spaced.c_str(), "%d %d %d %d", &a, &b, &c, &d) != 4) return f;  // all on
    if (c == 0) {
        f.perRateControls = d > 61;
        f.powerLine = false;
    }
    return f;
}

// ---- power-on state ---------------------------------------------------------------------

void Camera::Impl::powerOn() {
    v = Volatile{};
    for (uint32_t fps : kExposureRates) {
        // Half the longest exposure of the rate: 10000 / 30 = 333, so 166 tenths of a millisecond
        // at 30 fps.
        v.exposure[fps] = exposureMax(fps) / 2;
        v.gain[fps] = 200;
    }
    for (const auto& spec : kProcAmp) v.procAmp[spec.id] = {spec.def, spec.defaultAuto};
    v.exposureThird = {kExposureSpec.def, kExposureSpec.defaultAuto};
    v.powerLine = {kPowerLineSpec.def, kPowerLineSpec.defaultAuto};
    v.companion[250] = 1;
    bootTime = clock()->now();
    channel = pending = Channel::Idle;
    pagesLeft = 0;
    bracketOpen = false;
    registers.clear();
    imagers.clear();
    // The configured version is the fallback for a partition that carries no version tag. The
    // field holds 16 bytes and has no terminator when the text fills it, hence the strnlen below.
    char version[16] = {};
    std::memcpy(version, config.firmwareVersion.data(), std::min<size_t>(16, config.firmwareVersion.size()));
    // The main partition is tried first and recovery only when main is rejected. A rejected
    // partition leaves version untouched, so the text ends up belonging to whichever one boots.
    if (partitionBoots(kMainPartition, version)) {
        boot = Boot::Main;
    } else if (partitionBoots(kRecoveryPartition, version)) {
        boot = Boot::Recovery;
    } else {
        boot = Boot::None;
    }
    // Also true when neither partition boots, so the status word then reports recovery as well.
    recoveryBoot = boot != Boot::Main;
    std::memcpy(firmware, version, 16);
    features = Features::fromVersion(std::string(firmware, strnlen(firmware, 16)));
}

// Accepts a partition when the manifest's format and marker match, both images fit and both hashes
// agree. The 64 KB image follows the 104-byte manifest directly and the second image follows the
// first. On success version is replaced if the first image begins with the version tag, otherwise
// it keeps the caller's text.
bool Camera::Impl::partitionBoots(uint32_t base, char version[16]) const {
    const uint8_t* m = flash.bytes().data() + base;
    if (rd32(m) != kManifestFormat || std::memcmp(m + 4, kValidPartitionMarker, 16) != 0) return false;
    const uint32_t size64 = rd32(m + 24), size256 = rd32(m + 64);
    // Summed in 64 bits, because two large sizes read from flash could wrap a 32-bit sum and pass.
    // The check has to come before the hashing, which reads as many bytes as the manifest claims.
    if (uint64_t(kManifestSize) + size64 + size256 > kPartitionSize) return false;
    if (sha256(m + kManifestSize, size64) != sha256ArrayOf(m + 32) ||
        sha256(m + kManifestSize + size64, size256) != sha256ArrayOf(m + 72))
        return false;
    if (size64 >= kFirmwareVersionBytes && std::memcmp(m + kManifestSize, kFirmwareVersionTag, 8) == 0)
        std::memcpy(version, m + kManifestSize + 8, 16);
    return true;
}

// The longest exposure is one frame period in tenths of a millisecond, rounded down: 166 at 60
// fps, 111 at 90 fps. A rate of 0 would divide by zero, so writeControl checks the rate before
// calling this.
uint32_t Camera::Impl::exposureMax(uint32_t fps) { return 10000 / fps; }

// True while the caller's incarnation is the current one and the restart time has passed. An
// object from before a restart stays gone even after the module is back.
bool Camera::Impl::presentLocked(uint64_t forIncarnation) const {
    if (unplugged || destroyed || forIncarnation != incarnation) return false;
    return clock()->now() >= backAt;
}

uint32_t Camera::Impl::statusBits() const {
    uint32_t flags = config.statusFlags;
    // Recovery is signalled by bit 19 with bit 18 clear, so a configured bit 18 has to be removed
    // as well as bit 19 set.
    if (recoveryBoot) flags = (flags & ~(kStatusRecoveryBooted | kStatusBit18)) | kStatusRecoveryBooted;
    return streamingBits | flags;
}

// The status as a host reads it through control 20. Each read uses up one of the busy answers
// queued by reportBusy and shows bit 0 set for it, even when no depth stream runs.
uint32_t Camera::Impl::statusLocked() {
    uint32_t status = statusBits();
    if (busyReads > 0) {
        --busyReads;
        status |= 1;
    }
    return status;
}

// Advancing the incarnation cuts off the filters made before, at once and for good. Flash
// survives, and a host has to make a new filter, which answers once restartTime has passed.
void Camera::Impl::restartLocked() {
    ++incarnation;
    ++restartCount;
    streamingBits = 0;
    powerOn();
    backAt = clock()->deadlineAfter(config.restartTime);
    bootTime = backAt;  // the counter starts when the module is back
    events.clear();
    // Comes after powerOn, so the state file records the firmware version that the flash has just
    // booted.
    saveLocked();
}

// ---- faults -------------------------------------------------------------------------------

bool Camera::Impl::takeFault(std::vector<Fault>& list, uint32_t key, Fault* out) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key != 0 && it->key != key) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        *out = *it;
        if (--it->count <= 0) list.erase(it);
        return true;
    }
    return false;
}

// ---- extension unit -----------------------------------------------------------------------

HRESULT Camera::Impl::property(uint64_t forIncarnation, ULONG node, const KSPROPERTY* request, ULONG requestLength,
                               void* data, ULONG length, ULONG* returned) {
    if (returned) *returned = 0;
    const uint32_t selector = request->Id;
    std::unique_lock lock(mutex);
    Fault hang{};
    if (takeFault(hangs, selector, &hang)) {
        // A hanging control blocks its caller, as a stuck USB transfer would; the wait lets go of
        // the camera so that other calls go on meanwhile.
        auto c = clock();
        // An unplug ends it at once, as a real one fails the transfers still out.
        c->waitUntil(lock, wake, c->deadlineAfter(hang.duration),
                     [&] { return destroyed || incarnation != forIncarnation; });
    }
    // Tested after the hang, because the wait releases the mutex and the module may have restarted
    // or gone in the meantime.
    if (!presentLocked(forIncarnation)) return kHrGone;
    if (!(request->Set == kExtensionUnitSet)) return kHrUnknownSet;
    // A request long enough to be a KSP_NODE carries its own node number, and both that and the
    // node argument must name the extension unit.
    ULONG target = node;
    if (requestLength >= sizeof(KSP_NODE)) target = reinterpret_cast<const KSP_NODE*>(request)->NodeId;
    if (target != kExtensionUnitNode || node != kExtensionUnitNode) return kHrBadLength;
    const ULONG kind = request->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET);
    // Exactly one of get and set is allowed: with both flags, kind equals neither constant and the
    // request is refused.
    if (!(request->Flags & KSPROPERTY_TYPE_TOPOLOGY) || (kind != KSPROPERTY_TYPE_GET && kind != KSPROPERTY_TYPE_SET))
        return kHrBadLength;
    if (length > 0 && !data) return E_POINTER;
    Fault fail{};
    if (takeFault(failures, selector, &fail)) return fail.hr;
    auto* bytes = static_cast<uint8_t*>(data);
    if (kind == KSPROPERTY_TYPE_GET) return readControl(selector, bytes, length, returned);
    return writeControl(selector, bytes, length, returned);
}

// The exact byte count a control takes, or -1 when this firmware lacks it. Reads and writes both
// rely on it for their length check, so a new control needs its size here. Firmware without
// per-rate controls has 4-byte exposure and gain values, with no leading rate, and no discovery
// controls.
int Camera::Impl::controlSize(uint32_t selector) const {
    switch (selector) {
        case kCommandChannel: return kBlockSize;
        case kStreamIntent: case kLRRectification: case kEmitter: case kLastError: case kThirdEmbeddedCounts:
        case kReset: case kLRAutoExposure: case kDisparityRealTime:
            return 1;
        case kDepthUnits: case kDepthRange: case kTemperatures: case kDisparityShift: case kStatus:
            return 4;
        case kDisparityOutput: return 12;
        case kDepthControl: return 40;
        case kLRExposure: case kLRGain: return features.perRateControls ? 8 : 4;
        case kLRAutoExposureParams: return 28;
        case kLRExposureDiscovery: case kLRGainDiscovery: return features.perRateControls ? 20 : -1;
        case kCameraClock: return 8;
        case kRectificationParams: return 144;
        default: return -1;
    }
}

HRESULT Camera::Impl::readControl(uint32_t selector, uint8_t* out, ULONG length, ULONG* returned) {
    int size = controlSize(selector);
    if (size < 0) return kHrUnknownControl;
    if (selector == kReset) return kHrUnknownControl;  // write only
    if (length != ULONG(size)) {
        // Reports the size needed along with the refusal, so that a host can ask with a wrong
        // length and then repeat the request correctly.
        if (returned) *returned = ULONG(size);
        return kHrBadLength;
    }
    Fault pageFault{};
    switch (selector) {
        case kCommandChannel:
            if (channel == Channel::PageRead) {
                // Taken before the address moves, so a failed transfer leaves the sequence where
                // it was and the next read gets the same page.
                if (takeFault(pageFailures, 0, &pageFault)) return pageFault.hr;
                flash.read(pageAddress, {out, kPageSize});
                pageAddress += kPageSize;
                if (--pagesLeft == 0) channel = Channel::Idle;
            } else if (channel == Channel::ReplyReady) {
                std::memcpy(out, reply, kBlockSize);
                // The reply can be read once. The channel then enters the state the command
                // prepared: page reads, page writes or idle.
                channel = pending;
                pending = Channel::Idle;
            } else {
                // Nothing is ready to be read. This also covers a read in the middle of a page
                // write, which ends that sequence, and the next block written is then taken as a
                // command.
                std::memset(out, 0, kBlockSize);
                wr32(out, kReplyFailed);
                channel = Channel::Idle;
            }
            break;
        case kStreamIntent: out[0] = v.streamIntent; break;
        case kDepthUnits: wr32(out, v.depthUnits); break;
        case kDepthRange:
            out[0] = uint8_t(v.minZ), out[1] = uint8_t(v.minZ >> 8);
            out[2] = uint8_t(v.maxZ), out[3] = uint8_t(v.maxZ >> 8);
            break;
        case kDisparityOutput:
            wr32(out, v.disparityEnabled);
            std::memcpy(out + 4, &v.disparityMultiplier, 8);
            break;
        case kLRRectification: out[0] = v.lrRectification; break;
        case kEmitter: {
            // Until a host has written the control, the emitter follows the depth stream;
            // afterwards it follows the host's choice, but is lit only while depth or left/right
            // runs. After a write of 1 the byte reads 7 with depth running and 6 with nothing
            // running.
            bool lit = (streamingBits & 3) != 0 && (v.emitterChosen ? v.emitterOn : (streamingBits & 1) != 0);
            out[0] = uint8_t((lit ? 1 : 0) | (v.emitterOn ? 2 : 0) | (v.emitterChosen ? 4 : 0));
            break;
        }
        case kTemperatures: std::memcpy(out, v.temperatures, 4); break;
        case kDepthControl: std::memcpy(out, v.depthControl, 40); break;
        case kLastError: out[0] = v.lastError; break;
        case kThirdEmbeddedCounts: out[0] = v.embeddedCounts; break;
        case kLRExposure:
        case kLRGain: {
            bool exposure = selector == kLRExposure;
            // Reports the value of the rate last selected by a write to this control or to its
            // discovery control.
            uint32_t fps = exposure ? v.exposureFps : v.gainFps;
            uint32_t value = exposure ? v.exposure[fps] : v.gain[fps];
            if (features.perRateControls) {
                wr32(out, fps), wr32(out + 4, value);
            } else {
                wr32(out, value);
            }
            // Reading exposure or gain also sets the last error, so that control 12 tells the host
            // that automatic exposure currently governs the value. This read therefore overwrites
            // the result of an earlier write.
            v.lastError = v.autoExposure ? kErrorAutoExposureOn : kErrorNone;
            break;
        }
        case kLRAutoExposureParams: std::memcpy(out, v.aeParams, 28); break;
        case kLRAutoExposure: out[0] = v.autoExposure; break;
        case kDisparityShift: wr32(out, v.disparityShift); break;
        case kStatus: wr32(out, statusLocked()); break;
        case kLRExposureDiscovery:
            // Rate, minimum, maximum, default and step. At 30 fps this gives 30, 1, 333, 166, 1.
            wr32(out, v.exposureFps), wr32(out + 4, 1), wr32(out + 8, exposureMax(v.exposureFps));
            wr32(out + 12, exposureMax(v.exposureFps) / 2), wr32(out + 16, 1);
            break;
        case kLRGainDiscovery:
            wr32(out, v.gainFps), wr32(out + 4, 100), wr32(out + 8, 1600), wr32(out + 12, 200), wr32(out + 16, 1);
            break;
        // Only the low 32 bits fit the reply, so the counter a host sees wraps after about 15.9
        // seconds (2^32 / 270 MHz).
        case kCameraClock: wr32(out, 0), wr32(out + 4, uint32_t(clockTicksLocked())); break;
        case kRectificationParams: std::memcpy(out, v.rectParams, 144); break;
        case kDisparityRealTime: out[0] = v.disparityRealTime; break;
        default: return kHrUnknownControl;
    }
    if (returned) *returned = ULONG(size);
    return S_OK;
}

// Most refused values still return S_OK and leave their reason in control 12, so a host learns the
// outcome by reading the last error next. Failure codes are kept for malformed requests, unknown
// or read-only controls and failed page transfers.
HRESULT Camera::Impl::writeControl(uint32_t selector, const uint8_t* in, ULONG length, ULONG* returned) {
    int size = controlSize(selector);
    if (size < 0) return kHrUnknownControl;
    if (selector == kLastError || selector == kStatus || selector == kCameraClock) return kHrReadOnly;
    if (length != ULONG(size)) {
        if (returned) *returned = ULONG(size);
        return kHrBadLength;
    }
    if (selector == kCommandChannel) return channelWrite(in);
    // Handled before the forced errors, and the byte written does not matter. The last error
    // starts afresh because powerOn replaces the whole volatile state.
    if (selector == kReset) {
        restartLocked();
        return S_OK;
    }
    Fault forced{};
    // A forced error drops the value: the control keeps its old setting, the call succeeds and
    // control 12 shows the injected code.
    if (takeFault(forcedErrors, selector, &forced)) {
        v.lastError = forced.code;
        return S_OK;
    }
    const bool streamingNow = streamingBits != 0;
    auto refuse = [&](uint8_t code) {
        v.lastError = code;
        return S_OK;
    };
    // These settings are fixed while a stream runs. The test precedes the range checks, so a value
    // that is also out of range reports the streaming error.
    switch (selector) {
        case kStreamIntent:
        case kDepthUnits:
        case kDepthRange:
        case kDisparityOutput:
        case kLRRectification:
        case kThirdEmbeddedCounts:
            if (streamingNow) return refuse(kErrorStreaming);
            break;
        default: break;
    }
    switch (selector) {
        case kStreamIntent:
            if (in[0] > 7) return refuse(kErrorOutOfRange);
            v.streamIntent = in[0];
            break;
        case kDepthUnits:
            if (rd32(in) == 0) return refuse(kErrorOutOfRange);
            v.depthUnits = rd32(in);
            break;
        case kDepthRange: {
            uint16_t lo = uint16_t(in[0] | in[1] << 8), hi = uint16_t(in[2] | in[3] << 8);
            // Equal limits are accepted; a refused pair changes neither of them.
            if (lo > hi) return refuse(kErrorOutOfRange);
            v.minZ = lo, v.maxZ = hi;
            break;
        }
        case kDisparityOutput: {
            uint32_t enabled = rd32(in);
            double multiplier;
            // Copied rather than cast, as the double sits at offset 4 and need not be aligned. The
            // finite test is required because a NaN would slip through both comparisons below.
            std::memcpy(&multiplier, in + 4, 8);
            if (enabled > 1 || !std::isfinite(multiplier) || multiplier < 1.0 || multiplier > 1024.0)
                return refuse(kErrorOutOfRange);
            v.disparityEnabled = enabled, v.disparityMultiplier = multiplier;
            break;
        }
        case kLRRectification:
        case kThirdEmbeddedCounts:
        case kDisparityRealTime:
        case kLRAutoExposure:
            if (in[0] > 1) return refuse(kErrorOutOfRange);
            (selector == kLRRectification      ? v.lrRectification
             : selector == kThirdEmbeddedCounts ? v.embeddedCounts
             : selector == kDisparityRealTime   ? v.disparityRealTime
                                                : v.autoExposure) = in[0];
            break;
        case kEmitter:
            if (in[0] > 1) return refuse(kErrorOutOfRange);
            // From now on the emitter no longer follows the depth stream, and this holds until the
            // next power-on.
            v.emitterChosen = true, v.emitterOn = in[0] == 1;
            break;
        case kTemperatures:
            // The four bytes are current, lowest, highest and companion temperature. A write
            // ignores the bytes sent and restarts both extremes from the current reading.
            v.temperatures[1] = v.temperatures[0];
            v.temperatures[2] = v.temperatures[0];
            break;
        case kDepthControl: std::memcpy(v.depthControl, in, 40); break;
        case kLRExposure:
        case kLRGain: {
            bool exposure = selector == kLRExposure;
            // Older firmware sends the value alone, which then applies to the rate already
            // selected.
            uint32_t fps = features.perRateControls ? rd32(in) : (exposure ? v.exposureFps : v.gainFps);
            uint32_t value = rd32(in + (features.perRateControls ? 4 : 0));
            if (v.autoExposure) return refuse(kErrorAutoExposureOn);
            // Must come before exposureMax, which divides by the rate, and before the tables are
            // indexed, where an unknown rate would add an entry.
            if (!rateSupported(fps)) return refuse(kErrorOutOfRange);
            // Exposure depends on the rate and gain does not. At 60 fps an exposure of 200 is
            // refused, since the limit is 166, while at 30 fps it is taken.
            uint32_t lo = exposure ? 1 : 100, hi = exposure ? exposureMax(fps) : 1600;
            if (value < lo || value > hi) return refuse(kErrorOutOfRange);
            (exposure ? v.exposure : v.gain)[fps] = value;
            (exposure ? v.exposureFps : v.gainFps) = fps;
            break;
        }
        case kLRAutoExposureParams: {
            // All five floats are checked before anything is copied, so a refusal leaves the whole
            // old set in force. The four u16 values behind them are stored unchecked.
            for (int i = 0; i < 5; ++i) {
                float f;
                std::memcpy(&f, in + 4 * i, 4);
                if (!std::isfinite(f) || f < 0) return refuse(kErrorOutOfRange);
            }
            std::memcpy(v.aeParams, in, 28);
            break;
        }
        case kDisparityShift:
            if (rd32(in) > 512) return refuse(kErrorOutOfRange);
            v.disparityShift = rd32(in);
            break;
        case kLRExposureDiscovery:
        case kLRGainDiscovery:
            // Only the first word is used: it selects the rate that the next discovery read
            // describes. The same selection decides which rate controls 14 and 17 report.
            if (!rateSupported(rd32(in))) return refuse(kErrorOutOfRange);
            (selector == kLRExposureDiscovery ? v.exposureFps : v.gainFps) = rd32(in);
            break;
        case kRectificationParams: std::memcpy(v.rectParams, in, 144); break;
        default: return kHrUnknownControl;
    }
    // Reached only when the value was stored, as each refusal has returned by now.
    v.lastError = kErrorNone;
    return S_OK;
}

// ---- command channel ----------------------------------------------------------------------

HRESULT Camera::Impl::channelWrite(const uint8_t* in) {
    if (channel == Channel::PageWrite) {
        Fault pageFault{};
        // Returns before the address and the page count move, so the host can send the same page
        // again.
        if (takeFault(pageFailures, 0, &pageFault)) return pageFault.hr;
        // The counter is the number of pages still to land, and -1 means no limit. After
        // stopFlashWritesAfter(2), two pages are stored and the third fails. The stopped flag then
        // also blocks erases until one of the two stop methods is called again.
        if (pageWritesBeforeStop == 0) flashWritesStopped = true;
        if (flashWritesStopped) {
            // The host is gone: its page sequence ends here, and what follows is a new command.
            channel = Channel::Idle;
            pagesLeft = 0;
            saveRangeLocked(0, 0);
            return E_FAIL;
        }
        if (pageWritesBeforeStop > 0) --pageWritesBeforeStop;
        const uint32_t written = pageAddress;
        // The two boot partitions fill the flash from 0 to 0xA0000, so one comparison covers both.
        if (safeFirmware() && pageAddress < kRecoveryPartition + kPartitionSize) {
            // Safe firmware rewrites its boot partitions itself: a page replaces what stood there.
            std::memcpy(flash.bytes().data() + pageAddress, in, kPageSize);
        } else {
            flash.program(pageAddress, {in, kPageSize});
        }
        pageAddress += kPageSize;
        if (--pagesLeft == 0) channel = Channel::Idle;
        saveRangeLocked(written, kPageSize);  // every page reaches the state file as it lands
        return S_OK;
    }
    uint32_t w[64];
    for (int i = 0; i < 64; ++i) w[i] = rd32(in + 4 * i);
    std::memset(reply, 0, sizeof reply);
    // Words 1 and 2 of the request are echoed so that a host can match the reply to its request.
    wr32(reply + 4, w[1]);
    wr32(reply + 8, w[2]);
    pending = Channel::Idle;
    bool ok = runCommand(w);
    wr32(reply, ok ? kReplyDone : kReplyFailed);
    // A command that failed must not leave a page transfer armed behind its reply.
    if (!ok) pending = Channel::Idle;
    channel = Channel::ReplyReady;
    // The restart waits until here because powerOn resets the channel. Done inside runCommand, the
    // ReplyReady set above would carry over into the restarted module. As it is, the reply is lost
    // and the host's next call finds the module gone.
    if (restartRequested) {
        restartRequested = false;
        restartLocked();
    }
    return S_OK;
}

// Runs one command block and fills in the reply from word 3 on; the return value becomes the
// status in word 0. Flash reads and writes only set up the transfer here, and the pages follow
// through the channel.
bool Camera::Impl::runCommand(const uint32_t* w) {
    const uint32_t command = w[0];
    Fault fail{};
    if (takeFault(commandFailures, command, &fail)) return false;
    auto ack = [&](uint32_t value) {
        wr32(reply + 12, kReplyAck);
        wr32(reply + 16, value);
        return true;
    };
    switch (command) {
        case kCmdRegisterRead:
        case kCmdRegisterWrite: {
            const bool write = command == kCmdRegisterWrite;
            const uint32_t device = w[1], address = w[3], value = w[4];
            if (device == kDeviceCamera) {
                if (write) registers[address] = value;
                // A register that was never written reads as 0.
                return ack(write ? 0 : registers[address]);
            }
            uint32_t target = device >> 16;
            // The width of the addressed imager's registers: writing 0x1FF to the left imager
            // stores 0xFF. An imager's device word has 17 in its low half and the target in its
            // high half, so the left one is 0x50011.
            uint32_t mask;
            if ((device & 0xFFFF) != 17) return false;
            switch (target) {
                case kTargetLeft: case kTargetRight: case kTargetThird8: mask = 0xFF; break;
                case kTargetThird16: mask = 0xFFFF; break;
                case kTargetThird32: mask = 0xFFFFFFFF; break;
                default: return false;
            }
            Fault nack{};
            // An imager that does not answer is no failed command: the status stays done, word 3
            // shows the missing acknowledgement, and a write is not stored.
            if (takeFault(imagerNacks, 0, &nack)) {
                wr32(reply + 12, kReplyNack);
                return true;
            }
            auto& regs = imagers[target];
            if (write) regs[address & 0xFFFF] = value & mask;
            return ack(write ? 0 : regs[address & 0xFFFF]);
        }
        case kCmdFlashWrite:
        case kCmdFlashRead: {
            const uint32_t address = w[3], length = w[4];
            // Only whole, aligned pages inside the flash are taken. The remaining space is found
            // by subtraction because address + length could wrap; the address test before it keeps
            // that from going negative. At 0xFFF00 one page fits and a length of 512 is refused.
            // Write protection is tested here, before any page is accepted.
            if (w[1] != kSubCodeOrdinary || length == 0 || length % kPageSize || address % kPageSize ||
                address >= kFlashSize || length > kFlashSize - address ||
                (command == kCmdFlashWrite && flashWriteProtected()))
                return false;
            // A read of 512 bytes at 0xA1000 sets pagesLeft to 2. The host then reads the reply,
            // the page at 0xA1000 and the page at 0xA1100, after which the channel is idle.
            pageAddress = address;
            pagesLeft = length / kPageSize;
            pending = command == kCmdFlashRead ? Channel::PageRead : Channel::PageWrite;
            return ack(0);
        }
        case kCmdFlashErase: {
            if (w[1] != kEraseSector4K || w[3] >= kFlashSize || flashWriteProtected()) return false;
            Fault eraseFault{};
            // Works like the page counter: once the permitted erases are used up, the stopped flag
            // blocks further erases and page writes alike.
            if (erasesBeforeStop == 0) flashWritesStopped = true;
            if (takeFault(eraseFailures, 0, &eraseFault) || flashWritesStopped) return false;
            if (erasesBeforeStop > 0) --erasesBeforeStop;
            flash.eraseSector(w[3]);
            // The address may point anywhere in the sector, so it is rounded down for saving:
            // 0xA1234 saves the 4096 bytes from 0xA1000.
            saveRangeLocked(w[3] & ~(kSectorSize - 1), kSectorSize);
            return ack(0);
        }
        case kCmdFlashBracket:
            if (w[1] != kSubCodeOrdinary || w[3] > 1) return false;
            // Word 3 is 0 to open the bracket and 1 to close it. Closing saves the state.
            bracketOpen = w[3] == 0;
            if (!bracketOpen) saveLocked();
            return ack(0);
        case kCmdRestart:
            if (w[1] == kSubCodeOrdinary && w[2] == kRestartWord2 && w[3] == kRestartKey1 && w[4] == kRestartKey2)
                restartRequested = true;
            // Acknowledged even when the keys do not match, so the reply does not tell a host
            // whether the restart was accepted.
            return ack(0);
        case kCmdVersion: {
            if (w[1] != kSubCodeOrdinary) return false;
            std::memcpy(reply + 20, firmware, 16);
            return ack(0);
        }
        case kCmdCompanionSet:
        case kCmdCompanionGet:
            // The companion commands carry the sub-code in word 2, where the others that check one
            // have it in word 1.
            if (w[2] != kSubCodeOrdinary || w[3] >= 1024) return false;
            if (command == kCmdCompanionSet) v.companion[w[3]] = w[4];
            return ack(command == kCmdCompanionSet ? 0 : v.companion[w[3]]);
        default: return false;
    }
}

// Time since boot in 270 MHz ticks: one second is 1,000,000,000 ns * 27 / 100 = 270,000,000.
// During a restart bootTime lies in the future, and the counter stays at 0.
uint64_t Camera::Impl::clockTicksLocked() const {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock()->now() - bootTime).count();
    // Whole ticks of 1/270 MHz, exact in integer arithmetic.
    return since <= 0 ? 0 : uint64_t(since) * 27 / 100;
}

// ---- events ------------------------------------------------------------------------------

HRESULT Camera::Impl::event(uint64_t forIncarnation, ULONG node, const KSEVENT* ev, const KSEVENTDATA* data) {
    std::lock_guard lock(mutex);
    if (!presentLocked(forIncarnation)) return kHrGone;
    if (node != kExtensionUnitNode) return E_INVALIDARG;
    if (!ev) {
        if (!data) {
            events.clear();
        } else {
            events.erase(std::remove(events.begin(), events.end(), data->EventHandle.Event), events.end());
        }
        return S_OK;
    }
    if (!(ev->Set == KSEVENTSETID_VIDCAPTOSTI) || ev->Id != KSEVENT_VIDCAP_AUTO_UPDATE) return kHrUnknownSet;
    if (!(ev->Flags & KSEVENT_TYPE_ENABLE) || data->NotificationType != KSEVENTF_EVENT_HANDLE) return E_INVALIDARG;
    events.push_back(data->EventHandle.Event);
    return S_OK;
}

void Camera::Impl::signal(const std::vector<HANDLE>& handles) {
    // A handle the host has closed meanwhile fails quietly, as it would for the driver.
    for (HANDLE h : handles) SetEvent(h);
}

// ---- persistence -------------------------------------------------------------------------

namespace {
constexpr char kMagic[8] = {'H', 'X', 'S', 'I', 'M', 'C', 'A', 'M'};
constexpr uint32_t kFileVersion = 2;        // 2: a checksum follows the flash
constexpr uint32_t kUncheckedVersion = 1;  // written by earlier builds, read as it is
// 3: written in place since its checksum was, as a host killed in the middle of its writes leaves
// it; read as it is, and checked again at the camera's next checkpoint.
constexpr uint32_t kInPlaceVersion = 3;
// Magic, version, serial, firmware text and status flags, at offsets 0, 8, 12, 16 and 32. The
// flash follows from byte 36, and the checksum comes after it.
constexpr size_t kHeaderSize = 8 + 4 + 4 + 16 + 4;
constexpr size_t kChecksumSize = 8;
constexpr size_t kWhole = kHeaderSize + kFlashSize;

// FNV-1a over the header and flash, the header's version word taken as kFileVersion.
uint64_t checksumOf(const uint8_t* bytes) {
    uint64_t h = 14695981039346656037ull;
    uint8_t version[4];
    wr32(version, kFileVersion);
    for (size_t i = 0; i < kWhole; ++i) {
        // Because the version word is replaced in the sum, a file marked in-place and the same
        // file marked checked have one checksum. saveChangesLocked depends on this when it
        // computes the sum before it changes the mark back.
        h ^= i >= 8 && i < 12 ? version[i - 8] : bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

void putChecksum(uint8_t* out, uint64_t sum) {
    for (size_t i = 0; i < kChecksumSize; ++i) out[i] = uint8_t(sum >> (8 * i));
}

// A state file that may not be written, or one in a folder that may not be written, is
// write-protected flash. The mode bits count as well as access(): root may write past them.
bool writeProtected(const std::string& path) {
    const auto locked = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && ((st.st_mode & 0222) == 0 || ::access(p.c_str(), W_OK) != 0);
    };
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return locked(path) || locked(folder);
}

// pwrite may store less than asked or be interrupted by a signal, so it is repeated until
// everything is out. A result of 0 counts as failure, as the loop could otherwise run forever.
bool writeAt(int fd, const uint8_t* bytes, size_t length, size_t at) {
    while (length) {
        const ssize_t n = ::pwrite(fd, bytes, length, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n, length -= size_t(n), at += size_t(n);
    }
    return true;
}

}  // namespace

// A camera without a state file is never write-protected.
bool Camera::Impl::flashWriteProtected() const { return !statePath.empty() && writeProtected(statePath); }

// Stores the version of the firmware actually running, not the configured one, so a camera opened
// from the file starts with the version its flash last booted.
std::vector<uint8_t> Camera::Impl::stateImage() const {
    std::vector<uint8_t> out(kWhole + kChecksumSize);
    std::memcpy(out.data(), kMagic, 8);
    wr32(out.data() + 8, kFileVersion);
    wr32(out.data() + 12, config.serial);
    std::memcpy(out.data() + 16, firmware, 16);
    wr32(out.data() + 32, config.statusFlags);
    std::copy(flash.bytes().begin(), flash.bytes().end(), out.begin() + kHeaderSize);
    putChecksum(out.data() + kWhole, checksumOf(out.data()));
    return out;
}

bool Camera::Impl::writeFile(const std::string& path) const {
    const std::vector<uint8_t> out = stateImage();
    if (writeProtected(path)) return false;
    // Written beside and renamed over, so a crash never leaves half a camera behind.
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands first so that the file is closed even after a short write, and because
    // buffered data may fail to reach the file only at this point.
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(tmp.c_str());
    return ok;
}

// Fills cfg and into only after all checks have passed. With a false result, *exists tells the two
// cases apart: no file, where the caller may create one, or a file that cannot be used, with the
// reason in *why.
bool Camera::Impl::readFile(const std::string& path, CameraConfig& cfg, Flash& into, bool* exists,
                            std::string* why, std::vector<uint8_t>* image) {
    struct stat st {};
    *exists = ::stat(path.c_str(), &st) == 0;
    if (!*exists) return false;
    // Only a regular file of one of the two sizes can be a state: a FIFO or a device is never read.
    if (!S_ISREG(st.st_mode) || (size_t(st.st_size) != kWhole && size_t(st.st_size) != kWhole + kChecksumSize)) {
        *why = "not a camera state file";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> in(size_t(st.st_size));
    size_t got = std::fread(in.data(), 1, in.size(), f);
    std::fclose(f);
    const uint32_t version = got >= kHeaderSize ? rd32(in.data() + 8) : 0;
    // The unchecked form ends with the flash at 1,048,612 bytes; the other two versions are 8
    // bytes longer. The size must fit the version the header states.
    const size_t expected = version == kUncheckedVersion ? kWhole : kWhole + kChecksumSize;
    if (got != in.size() || got != expected || std::memcmp(in.data(), kMagic, 8) != 0 ||
        (version != kFileVersion && version != kUncheckedVersion && version != kInPlaceVersion)) {
        *why = "not a camera state file";
        return false;
    }
    if (version == kFileVersion) {
        uint64_t stored = 0;
        for (int i = 0; i < 8; ++i) stored |= uint64_t(in[kWhole + size_t(i)]) << (8 * i);
        if (stored != checksumOf(in.data())) {
            *why = "a damaged camera state (its checksum does not match)";
            return false;
        }
    }
    cfg.serial = rd32(in.data() + 12);
    // One byte longer than the field, because a 16-character version is stored without a
    // terminator.
    char text[17] = {};
    std::memcpy(text, in.data() + 16, 16);
    cfg.firmwareVersion = text;
    cfg.statusFlags = rd32(in.data() + 32);
    std::copy(in.begin() + kHeaderSize, in.begin() + long(kWhole), into.bytes().begin());
    // A file of the unchecked form is rewritten whole at the first save.
    if (image && version != kUncheckedVersion) *image = std::move(in);
    return true;
}

// onDisk mirrors the bytes of the state file. It may be trusted for partial writes only while
// device, inode, size and modification time are those last recorded; an empty mirror means the
// content is unknown.
bool Camera::Impl::onDiskCurrent(const struct stat& st) const {
    return onDisk.size() == kWhole + kChecksumSize && S_ISREG(st.st_mode) && st.st_dev == onDiskDevice &&
           st.st_ino == onDiskInode && size_t(st.st_size) == onDisk.size() &&
           st.st_mtim.tv_sec == onDiskTime.tv_sec && st.st_mtim.tv_nsec == onDiskTime.tv_nsec;
}

void Camera::Impl::rememberFile(const struct stat& st) {
    onDiskDevice = st.st_dev;
    onDiskInode = st.st_ino;
    onDiskTime = st.st_mtim;
}

bool Camera::Impl::writeWholeLocked() {
    // Cleared first, so that after a failure the next save finds no mirror and writes the whole
    // file again.
    onDisk.clear();
    if (!writeFile(statePath)) return false;
    struct stat st {};
    if (::stat(statePath.c_str(), &st) != 0) return false;
    onDisk = stateImage();
    rememberFile(st);
    return true;
}

// A real flash keeps every page it took, whenever its host dies: each page and erase reaches the
// file by itself, in place, so a host killed at any point leaves what it had written and nothing
// more. Only the bytes that differ from the file's are written; the file is marked unchecked before
// its first such write and gets its checksum back at the next checkpoint (a restart, the end of a
// flash bracket, an unplug, a flush, the camera's end).
bool Camera::Impl::saveChangesLocked(uint32_t from, uint32_t length, bool checkpoint) {
    if (statePath.empty() || writeProtected(statePath)) return false;
    struct stat st {};
    // Another file in its place, or one another camera has written since (a copy opened on the same
    // file): written whole, as the last writer's.
    if (::stat(statePath.c_str(), &st) != 0 || !onDiskCurrent(st)) return writeWholeLocked();
    // The version word is copied from the mirror, so the in-place mark alone does not show up as a
    // difference.
    uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic, 8);
    std::memcpy(header + 8, onDisk.data() + 8, 4);  // the version word is the file's own business
    wr32(header + 12, config.serial);
    std::memcpy(header + 16, firmware, 16);
    wr32(header + 32, config.statusFlags);
    // The runs that differ, as [begin, end) in the file: the header, then pages of the range.
    std::vector<std::pair<size_t, size_t>> runs;
    const auto differs = [&](size_t at, const uint8_t* now, size_t n) {
        if (std::memcmp(onDisk.data() + at, now, n) == 0) return;
        if (!runs.empty() && runs.back().second == at)
            runs.back().second = at + n;
        else
            runs.emplace_back(at, at + n);
    };
    differs(0, header, kHeaderSize);
    if (checkpoint) from = 0, length = kFlashSize;
    // Clamped by subtraction, so a range that runs past the flash ends at its end without
    // overflowing.
    const uint32_t end = from < kFlashSize ? from + std::min(length, kFlashSize - from) : from;
    for (uint32_t at = from; at < end;) {
        // The first step goes only to the next page boundary: from 0x1234 it covers 204 bytes up
        // to 0x1300, and whole pages follow.
        const uint32_t n = std::min<uint32_t>(kPageSize - at % kPageSize, end - at);
        differs(kHeaderSize + at, flash.bytes().data() + at, n);
        at += n;
    }
    const bool checked = rd32(onDisk.data() + 8) == kFileVersion;
    // With no differences there is still work for a checkpoint when the file is marked in-place,
    // as its checksum has to be restored.
    if (runs.empty() && (checked || !checkpoint)) return true;
    // O_NOFOLLOW makes the open fail if the path is a symbolic link; the whole-file write then
    // puts a regular file there by renaming. Only a checkpoint reads the file back, hence the read
    // access.
    const int fd = ::open(statePath.c_str(), checkpoint ? O_RDWR | O_CLOEXEC | O_NOFOLLOW : O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return writeWholeLocked();
    if (checkpoint) {
        // The checksum is stamped only over what the file holds: a change the time missed (two
        // writers within one tick of the file clock) makes it a whole write instead.
        std::vector<uint8_t> held(onDisk.size());
        size_t got = 0;
        while (got < held.size()) {
            const ssize_t n = ::pread(fd, held.data() + got, held.size() - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != held.size() || held != onDisk) {
            ::close(fd);
            return writeWholeLocked();
        }
    }
    bool ok = true;
    uint8_t word[4];
    // The mark has to reach the file before the first changed byte. Otherwise a kill in between
    // would leave a file that claims a checksum it no longer matches, which readFile rejects as
    // damaged. The header copy gets the mark too, so that writing a changed header does not undo
    // it.
    if (!runs.empty() && checked) {
        wr32(word, kInPlaceVersion);
        ok = writeAt(fd, word, 4, 8);
        std::memcpy(onDisk.data() + 8, word, 4);
        std::memcpy(header + 8, word, 4);
    }
    for (const auto& [begin, stop] : runs) {
        if (!ok) break;
        const uint8_t* now = begin < kHeaderSize ? header + begin : flash.bytes().data() + (begin - kHeaderSize);
        ok = writeAt(fd, now, stop - begin, begin);
        std::memcpy(onDisk.data() + begin, now, stop - begin);
    }
    if (ok && checkpoint) {
        // The checksum first: a kill between the two writes leaves an unchecked file, never a damaged one.
        putChecksum(onDisk.data() + kWhole, checksumOf(onDisk.data()));
        wr32(word, kFileVersion);
        ok = writeAt(fd, onDisk.data() + kWhole, kChecksumSize, kWhole) && writeAt(fd, word, 4, 8);
        std::memcpy(onDisk.data() + 8, word, 4);
    }
    // The program's own writes moved the modification time, so it is recorded again. Without this
    // the next save would take the file for someone else's and rewrite it whole.
    if (ok && ::fstat(fd, &st) == 0)
        rememberFile(st);
    else
        ok = false;
    ok = ::close(fd) == 0 && ok;
    if (!ok) onDisk.clear();  // what the file holds is not known now
    return ok;
}

// ---- KS backends -------------------------------------------------------------------------

namespace {

// Connects one stream's filter to the shared camera state. It holds the Impl, not the Camera, so a
// filter that outlives its camera still has valid state to consult and answers kHrGone.
class Backend final : public hx::ks::KsFilterBackend {
public:
    Backend(std::shared_ptr<Camera::Impl> impl, Stream stream, uint64_t incarnation)
        : impl_(std::move(impl)), stream_(stream), incarnation_(incarnation) {}

    // The position in this list is the node number. The extension unit must stay second on
    // left/right to match kExtensionUnitNode, and video processing second on Third to match the
    // node powerLine accepts.
    std::vector<GUID> nodeTypes() const override {
        switch (stream_) {
            case Stream::LeftRight: return {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_DEV_SPECIFIC};
            case Stream::Third: return {KSNODETYPE_VIDEO_CAMERA_TERMINAL, KSNODETYPE_VIDEO_PROCESSING};
            default: return {KSNODETYPE_VIDEO_CAMERA_TERMINAL};
        }
    }
    bool hasVideoProcAmp() const override { return stream_ == Stream::Third; }
    bool hasCameraControl() const override { return stream_ == Stream::Third; }

    HRESULT property(ULONG node, const KSPROPERTY* request, ULONG requestLength, void* data, ULONG length,
                     ULONG* returned) override {
        if (stream_ != Stream::LeftRight) return E_INVALIDARG;
        return impl_->property(incarnation_, node, request, requestLength, data, length, returned);
    }
    HRESULT event(ULONG node, const KSEVENT* ev, const KSEVENTDATA* data) override {
        if (stream_ != Stream::LeftRight) return E_INVALIDARG;
        return impl_->event(incarnation_, node, ev, data);
    }

    HRESULT procAmpRange(LONG p, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        return range(procAmpSpec(p), min, max, step, def, caps);
    }
    HRESULT procAmpSet(LONG p, LONG value, LONG flags) override {
        // The slot is passed as a function and called only once the lock is held and the property
        // is known. An unknown p therefore adds no entry to the procAmp map.
        return set(procAmpSpec(p), [p](Camera::Impl::Volatile& v) { return &v.procAmp[p]; }, value, flags);
    }
    HRESULT procAmpGet(LONG p, LONG* value, LONG* flags) override {
        return get(procAmpSpec(p), [p](Camera::Impl::Volatile& v) { return &v.procAmp[p]; }, value, flags);
    }
    HRESULT cameraControlRange(LONG p, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        return range(exposure(p), min, max, step, def, caps);
    }
    HRESULT cameraControlSet(LONG p, LONG value, LONG flags) override {
        return set(exposure(p), [](Camera::Impl::Volatile& v) { return &v.exposureThird; }, value, flags);
    }
    HRESULT cameraControlGet(LONG p, LONG* value, LONG* flags) override {
        return get(exposure(p), [](Camera::Impl::Volatile& v) { return &v.exposureThird; }, value, flags);
    }
    HRESULT powerLineRange(ULONG node, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) override {
        return range(powerLine(node), min, max, step, def, caps);
    }
    HRESULT powerLineSet(ULONG node, LONG value, LONG flags) override {
        // Its automatic setting is a value of its own (0), not a mode beside the last frequency.
        return set(powerLine(node), [](Camera::Impl::Volatile& v) { return &v.powerLine; }, value, flags,
                   kPowerLineAuto);
    }
    HRESULT powerLineGet(ULONG node, LONG* value, LONG* flags) override {
        return get(powerLine(node), [](Camera::Impl::Volatile& v) { return &v.powerLine; }, value, flags);
    }

private:
    using Slot = Camera::Impl::PropertyValue* (*)(Camera::Impl::Volatile&);

    const PropertySpec* exposure(LONG p) const { return p == CameraControl_Exposure ? &kExposureSpec : nullptr; }
    const PropertySpec* powerLine(ULONG node) const {
        if (node != 1) return nullptr;
        // This lock is released on return, before range, set or get take the same mutex in enter;
        // holding it longer would deadlock, as the mutex is not recursive.
        std::lock_guard lock(impl_->mutex);
        return impl_->features.powerLine ? &kPowerLineSpec : nullptr;
    }

    // The picture properties answer through the same faults as the controls, keyed by selector 0.
    HRESULT enter(std::unique_lock<std::mutex>& lock) {
        lock = std::unique_lock(impl_->mutex);
        if (stream_ != Stream::Third) return E_PROP_ID_UNSUPPORTED;
        if (!impl_->presentLocked(incarnation_)) return kHrGone;
        return S_OK;
    }
    HRESULT range(const PropertySpec* spec, LONG* min, LONG* max, LONG* step, LONG* def, LONG* caps) {
        std::unique_lock<std::mutex> lock;
        if (HRESULT hr = enter(lock); FAILED(hr)) return hr;
        if (!spec) return E_PROP_ID_UNSUPPORTED;
        *min = spec->min, *max = spec->max, *step = spec->step, *def = spec->def;
        *caps = VideoProcAmp_Flags_Manual | (spec->autoCapable ? VideoProcAmp_Flags_Auto : 0);
        return S_OK;
    }
    // `automaticValue`: what the control reads once set automatic; without it, the value stays.
    template <class F>
    HRESULT set(const PropertySpec* spec, F slot, LONG value, LONG flags,
                std::optional<LONG> automaticValue = std::nullopt) {
        std::unique_lock<std::mutex> lock;
        if (HRESULT hr = enter(lock); FAILED(hr)) return hr;
        if (!spec) return E_PROP_ID_UNSUPPORTED;
        auto* target = slot(impl_->v);
        // Switching to automatic ignores the value passed in. The last manual value stays readable
        // unless the property has a value that stands for automatic, as the power line setting
        // does.
        if (flags == VideoProcAmp_Flags_Auto) {
            if (!spec->autoCapable) return E_INVALIDARG;
            target->automatic = true;
            if (automaticValue) target->value = *automaticValue;
            return S_OK;
        }
        if (flags != VideoProcAmp_Flags_Manual || value < spec->min || value > spec->max) return E_INVALIDARG;
        target->value = value;
        target->automatic = false;
        return S_OK;
    }
    template <class F>
    HRESULT get(const PropertySpec* spec, F slot, LONG* value, LONG* flags) {
        std::unique_lock<std::mutex> lock;
        if (HRESULT hr = enter(lock); FAILED(hr)) return hr;
        if (!spec) return E_PROP_ID_UNSUPPORTED;
        auto* target = slot(impl_->v);
        *value = target->value;
        *flags = target->automatic ? VideoProcAmp_Flags_Auto : VideoProcAmp_Flags_Manual;
        return S_OK;
    }

    std::shared_ptr<Camera::Impl> impl_;
    Stream stream_;
    uint64_t incarnation_;
};

}  // namespace

// ---- Camera --------------------------------------------------------------------------------

Camera::Camera(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Saves first, then marks the state destroyed. Filters may keep the Impl alive beyond this point,
// and their calls now fail the presence check.
Camera::~Camera() {
    std::lock_guard lock(impl_->mutex);
    impl_->saveLocked();
    impl_->destroyed = true;
    impl_->wake.notify_all();  // hung calls end now; they then find the camera gone
}

namespace {
std::shared_ptr<Camera::Impl> makeImpl(CameraConfig config) {
    auto impl = std::make_shared<Camera::Impl>();
    impl->config = std::move(config);
    impl->powerOn();
    return impl;
}
}  // namespace

// powerOn runs twice: makeImpl needs a defined state, but the flash is still without its factory
// image then, so only the second run finds the firmware to boot. With blankFlash no image is
// built.
std::shared_ptr<Camera> Camera::create(CameraConfig config) {
    auto impl = makeImpl(config);
    if (!config.blankFlash) {
        FactorySettings factory;
        factory.serial = config.serial;
        factory.firmwareVersion = config.firmwareVersion;
        factory.platformCamera = config.platformCamera;
        buildFactoryImage(impl->flash, factory);
    }
    impl->powerOn();
    return std::shared_ptr<Camera>(new Camera(std::move(impl)));
}

// Opens the camera stored at path, or creates one there when no file exists. Returns null when a
// file exists but cannot be used, or when the new file cannot be written. For an existing file,
// its serial, firmware version and status flags replace those in config.
std::shared_ptr<Camera> Camera::openPersistent(const std::string& path, CameraConfig config) {
    Flash loaded;
    bool exists = false;
    CameraConfig fromFile = config;
    std::string why;
    std::vector<uint8_t> image;
    if (Impl::readFile(path, fromFile, loaded, &exists, &why, &image)) {
        auto impl = makeImpl(fromFile);
        impl->flash = std::move(loaded);
        impl->powerOn();
        impl->statePath = path;
        impl->onDisk = std::move(image);
        // If the file can no longer be examined, the mirror is dropped, and the next save writes
        // the file whole.
        if (struct stat st {}; ::stat(path.c_str(), &st) == 0)
            impl->rememberFile(st);
        else
            impl->onDisk.clear();
        return std::shared_ptr<Camera>(new Camera(std::move(impl)));
    }
    if (exists) {
        // Not ours, or damaged: never overwrite it.
        std::fprintf(stderr, "simcam: %s is %s; it is left as it is\n", path.c_str(), why.c_str());
        return nullptr;
    }
    auto camera = create(config);
    // Declared after camera, so it is released first on return. In the failure case the Camera
    // destructor runs next and locks this mutex itself.
    std::lock_guard lock(camera->impl_->mutex);
    camera->impl_->statePath = path;
    if (!camera->impl_->writeWholeLocked()) return nullptr;
    return camera;
}

uint32_t Camera::serial() const { return impl_->config.serial; }
std::string Camera::firmwareVersion() const { return impl_->config.firmwareVersion; }

std::string Camera::friendlyName(Stream stream) {
    switch (stream) {
        case Stream::Depth: return "Quorin(R) Tavrix(TM) 3D Camera (M710) Depth";
        case Stream::LeftRight: return "Quorin(R) Tavrix(TM) 3D Camera (M710) Left-Right";
        default: return "Quorin(R) Tavrix(TM) 3D Camera (M710) RGB";
    }
}

// The filter belongs to the incarnation current at this moment. After a restart or an unplug it
// stays dead, and the host has to create another.
IUnknown* Camera::createKsFilter(Stream stream) {
    uint64_t incarnation;
    {
        std::lock_guard lock(impl_->mutex);
        incarnation = impl_->incarnation;
    }
    return hx::ks::createKsFilter(std::make_shared<Backend>(impl_, stream, incarnation));
}

bool Camera::present() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->presentLocked(impl_->incarnation);
}

// Has an effect only while plugged in. Advancing the incarnation and notifying wake ends hanging
// calls at once, and the flash is saved while the lock is still held.
void Camera::unplug() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->unplugged) return;
        impl_->unplugged = true;
        ++impl_->incarnation;
        impl_->events.clear();
        impl_->saveLocked();
        impl_->wake.notify_all();
        listeners = impl_->unplugListeners;
    }
    // Called from a copy after the mutex is released, so a listener may call back into the camera
    // without deadlocking.
    for (auto& listener : listeners) listener();
}

void Camera::onUnplug(std::function<void()> listener) {
    std::lock_guard lock(impl_->mutex);
    impl_->unplugListeners.push_back(std::move(listener));
}

// Powers the module up with its flash as it was; controls and registers start from their defaults.
// Filters from before the unplug stay gone, because unplug has already advanced the incarnation.
void Camera::plugIn() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->unplugged) return;
    impl_->unplugged = false;
    impl_->streamingBits = 0;
    impl_->powerOn();
}

// Replaces the set of running streams, keeping only the three stream bits, and signals the
// registered events even if nothing changed. The handles are copied so that signalling happens
// outside the lock.
void Camera::setStreaming(uint32_t bits) {
    std::vector<HANDLE> handles;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->streamingBits = bits & kStatusBusyMask;
        handles = impl_->events;
    }
    Impl::signal(handles);
}

uint32_t Camera::streaming() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streamingBits;
}

// The extremes only widen here. With current, lowest and highest at 30, 25 and 40, a reading of 45
// gives 45, 25 and 45. A write to control 9 resets them.
void Camera::setTemperature(int8_t current, int8_t companion) {
    std::lock_guard lock(impl_->mutex);
    auto& t = impl_->v.temperatures;
    t[0] = current;
    t[1] = std::min(t[1], current);
    t[2] = std::max(t[2], current);
    t[3] = companion;
}

void Camera::raiseStatusEvent() {
    std::vector<HANDLE> handles;
    {
        std::lock_guard lock(impl_->mutex);
        handles = impl_->events;
    }
    Impl::signal(handles);
}

// Returns an empty vector when the flash refuses the range.
std::vector<uint8_t> Camera::readFlash(uint32_t address, uint32_t length) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<uint8_t> out(length);
    if (!impl_->flash.read(address, out)) out.clear();
    return out;
}

// Replaces the bytes directly, without the command channel, its write protection check or the stop
// counters. A range that does not fit the flash is ignored as a whole. The running firmware is not
// re-evaluated until the next power-on.
void Camera::writeFlashRaw(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl_->mutex);
    if (address > kFlashSize || bytes.size() > kFlashSize - address) return;
    std::copy(bytes.begin(), bytes.end(), impl_->flash.bytes().begin() + address);
    impl_->saveRangeLocked(address, uint32_t(bytes.size()));
}

// Looks the address up with find, so that asking for a register that was never written returns 0
// without adding it.
uint32_t Camera::cameraRegister(uint32_t address) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->registers.find(address);
    return it == impl_->registers.end() ? 0 : it->second;
}

uint32_t Camera::imagerRegister(uint32_t target, uint32_t address) const {
    std::lock_guard lock(impl_->mutex);
    auto t = impl_->imagers.find(target);
    if (t == impl_->imagers.end()) return 0;
    auto it = t->second.find(address & 0xFFFF);
    return it == t->second.end() ? 0 : it->second;
}

uint32_t Camera::companionConstant(uint32_t index) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->v.companion.find(index);
    return it == impl_->v.companion.end() ? 0 : it->second;
}

uint8_t Camera::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->v.lastError;
}

bool Camera::rectifiesLeftRight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->v.lrRectification != 0;
}

// The same word as control 20, but looking at it does not use up a queued busy answer.
uint32_t Camera::statusWord() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->statusBits() | (impl_->busyReads > 0 ? 1u : 0u);
}

bool Camera::flashBracketOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bracketOpen;
}

// The full 64-bit count, of which control 23 shows the low half.
uint64_t Camera::clockTicks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clockTicksLocked();
}

bool Camera::runsFirmware() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->boot != Impl::Boot::None;
}

int Camera::restarts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->restartCount;
}

// Queues a hang for the selector, or for any control when the selector is 0. The first `after`
// matching requests pass, then `count` requests block for the duration each.
void Camera::hangControl(uint32_t selector, int count, platform::Clock::Duration duration, int after) {
    std::lock_guard lock(impl_->mutex);
    impl_->hangs.push_back({selector, count, S_OK, 0, duration, after});
}
void Camera::failControl(uint32_t selector, int count, HRESULT hr) {
    std::lock_guard lock(impl_->mutex);
    impl_->failures.push_back({selector, count, hr, 0, {}});
}
void Camera::failCommand(uint32_t command, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->commandFailures.push_back({command, count, S_OK, 0, {}});
}
// Writes to the selector appear to succeed but are dropped and leave this code in control 12. The
// command channel and the reset control are handled before this check and are not affected.
void Camera::setLastErrorOnWrite(uint32_t selector, uint8_t code, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->forcedErrors.push_back({selector, count, S_OK, code, {}});
}
void Camera::reportBusy(int reads) {
    std::lock_guard lock(impl_->mutex);
    impl_->busyReads = reads;
}
void Camera::failErase(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->eraseFailures.push_back({0, count, S_OK, 0, {}});
}
void Camera::failPageTransfer(int count, HRESULT hr) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageFailures.push_back({0, count, hr, 0, {}});
}
// Only one limit is active at a time: setting this one lifts the erase limit and clears an earlier
// stop.
void Camera::stopFlashWritesAfter(int pages) {
    std::lock_guard lock(impl_->mutex);
    impl_->pageWritesBeforeStop = pages;
    impl_->erasesBeforeStop = -1;
    impl_->flashWritesStopped = false;
}
void Camera::stopFlashAfterErases(int sectors) {
    std::lock_guard lock(impl_->mutex);
    impl_->erasesBeforeStop = sectors;
    impl_->pageWritesBeforeStop = -1;
    impl_->flashWritesStopped = false;
}
void Camera::nackImagers(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->imagerNacks.push_back({0, count, S_OK, 0, {}});
}

bool Camera::flush() {
    std::lock_guard lock(impl_->mutex);
    return impl_->saveLocked();
}

// Writes a separate copy without changing which file the camera itself is tied to. Fails if the
// target or its folder is write-protected.
bool Camera::save(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->writeFile(path);
}

}  // namespace simcam
