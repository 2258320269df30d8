// The wrapper's streams: the combined profile set of every running stream, applied as a whole,
// error recovery, and the frame read with its image copy.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "kzt/KZTCameraExtensions.h"
#include "platform/clock.h"
#include "DeviceWrapperInternal.h"
#include "Levels.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/TqsdkLog.h"
#include "sourceprovider/TqsdkUtils.h"
#include "zpk/zpk.h"

namespace TavrixCam {

using namespace level;
using Set = KZTCapture::Device::StreamProfileSet;
using ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown;

namespace {
// Runs the streams of one camera as a single combined profile set, so starting or stopping one
// stream means applying a new set for them all. m_currentConfig is the set in force and
// m_wantedStreams the streams somebody reads; the set may carry more than is wanted. A start
// builds a candidate from the wanted streams, has the device judge it, looks for a listed
// substitute if it is refused, and falls back to the previous set if applying fails. A stop clears
// its wanted bit at once and leaves the set to be changed later. Reads are issued under m_lock,
// waited for outside it, then copied row by row. DeviceLife is taken before m_lock, and both are
// entered again by the thread that holds them.
constexpr char kFile[] = "DeviceWrapperBase";

// Maps a single stream bit to its index in the profile and image arrays, which share one layout.
// Bits 1 to 16 must match exactly; above them the highest bit decides. A mask of several low bits
// has no slot of its own: 3 (1 | 2) falls through to slot 7, as does 0, so callers pass one bit at
// a time.
int SlotOf(KZTCapture::StreamType type) {
    switch (type) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        case 16: return 4;
        default: break;
    }
    if (type & 128) return 7;
    if (type & 64) return 6;
    if (type & 32) return 5;
    return 7;
}

}  // namespace

// Uses the upper end of the entry's rate range, and derives the frame duration from the same
// whole-number rate that is stored, so the two cannot disagree.
ATL::CComPtr<VideoSourceDescription> DescriptionAtMaxRate(const StreamProfile& entry) {
    const int32_t rate = TruncatedFrameRate(entry.frameRateMax);
    ABI::Windows::Foundation::TimeSpan duration{VideoSourceDescription::FrameDurationFromRate(rate)};
    return VideoSourceDescription::FromValues(ToBitmapPixelFormat(static_cast<uint32_t>(entry.format)), entry.width,
                                              entry.height, duration, rate);
}

// The read owns one reference to each image and to the sync point. Destroying it gives them up, so
// it must not happen while the module may still fill the sample; ReadImage parks such reads in
// m_abandonedReads instead.
DeviceWrapperBase::PendingRead::~PendingRead() {
    for (KZTImage*& image : sample.images)
        if (image) std::exchange(image, nullptr)->Release();
    if (syncPoint) syncPoint->Release();
}

// Returns a reference into the set, so assigning to it edits the set in place. The type should be
// one bit, since a combined mask lands in slot 7.
KZTCapture::Device::StreamProfile& DeviceWrapperBase::Entry(Set& set, KZTCapture::StreamType type) {
    return set.profiles[SlotOf(type)];
}
const KZTCapture::Device::StreamProfile& DeviceWrapperBase::Entry(const Set& set, KZTCapture::StreamType type) {
    return set.profiles[SlotOf(type)];
}

// Knows single streams only: a combined mask such as 3 is logged as "Unknown", which in a log line
// need not mean an unsupported stream.
const char16_t* DeviceWrapperBase::StreamTypeName(KZTCapture::StreamType type) {
    switch (type) {
        case 1: return u"Color";
        case 2: return u"Depth";
        case 4: return u"IR";
        case 8: return u"Left";
        case 16: return u"Right";
        default: return u"Unknown";
    }
}

// A stream counts as part of the set when either end of its rate range is non-zero; format and
// size are not looked at. A set with Color and IR at 30 gives 1 | 4 = 5, and a zeroed set gives 0,
// which the callers take as nothing running.
KZTCapture::StreamType DeviceWrapperBase::ActiveStreams(const Set& set) {
    KZTCapture::StreamType mask = 0;
    for (int j = 0; j < 8; ++j) {
        const StreamProfile& p = set.profiles[SlotOf(1 << j)];
        // A NaN differs from 0 as well.
        if (!(p.frameRateMin == 0.0f) || !(p.frameRateMax == 0.0f)) mask |= 1 << j;
    }
    return mask;
}

KZTCapture::StreamType DeviceWrapperBase::StreamTypeOf(HSTRING frameKind) const {
    return FrameKindToStreamType(platform::winrt::View(frameKind), m_deviceModel);
}

namespace {
// Both ends of the rate range get the description's one rate, so the request is for a fixed rate.
// The frame kind and face mode take part in choosing the format, so the same bitmap format need
// not give the same profile for two kinds.
StreamProfile ProfileFrom(IVideoSourceDescription* d, std::u16string_view frameKind, bool faceMode) {
    VideoSourceDescription* description = VideoSourceDescription::From(d);
    StreamProfile p{};
    p.format = static_cast<int32_t>(ToSdkPixelFormat(static_cast<BitmapPixelFormat>(description->Format()), frameKind, faceMode));
    p.width = description->Width();
    p.height = description->Height();
    p.options = description->ProfileOptions();
    p.frameRateMin = p.frameRateMax = static_cast<float>(description->FrameRate());
    return p;
}
}  // namespace

void DeviceWrapperBase::LogProfileSet(const Set& set) {
    for (KZTCapture::StreamType type : {1, 2, 4, 8, 16}) {
        const StreamProfile& p = Entry(set, type);
        TQSDK_LOG(kInfo, kFile, "%-6S profile = %S %dx%d fps %f-%f, Options: 0x%X", StreamTypeName(type),
                  kzt::PixelFormatName(p.format), p.width, p.height, static_cast<double>(p.frameRateMin),
                  static_cast<double>(p.frameRateMax), static_cast<unsigned>(p.options));
    }
}

namespace {
// The same image: format, size and rate (the module's range and options may differ).
bool SameProfile(const StreamProfile& a, const StreamProfile& b) {
    // Rates are compared after truncation, so a fractional difference within the same whole number
    // does not count as a change of profile.
    return a.format == b.format && a.width == b.width && a.height == b.height &&
           TruncatedFrameRate(a.frameRateMax) == TruncatedFrameRate(b.frameRateMax);
}

// The stream types a set of this camera can hold, in ascending order.
constexpr KZTCapture::StreamType kStreamTypes[] = {1, 2, 4, 8, 16};
// Equals 31. FindServingSet also uses it as the upper bound of its loop over masks, which works
// because the bits are contiguous from 1.
constexpr KZTCapture::StreamType kAllStreams = 1 | 2 | 4 | 8 | 16;
// The module lists a few sets a mask; more than this is not a list it means.
constexpr int32_t kMaxSetsPerMask = 256;
}  // namespace

// Starts from an empty set and copies only wanted streams, so a stream that the running set
// carries for nobody is left out of the next candidate. Reads m_currentConfig and m_wantedStreams,
// and its callers here hold m_lock.
Set DeviceWrapperBase::WantedSet() const {
    Set wanted{};
    for (KZTCapture::StreamType type : kStreamTypes)
        if (m_wantedStreams & type) Entry(wanted, type) = Entry(m_currentConfig, type);
    return wanted;
}

// Searches the sets the device lists for one that has all needed streams, leaves the other wanted
// streams at their present profile and gives the new one a usable format. An exact match for the
// asked profile returns at once; otherwise the first acceptable set of that mask is taken. On
// false, *chosen is untouched.
bool DeviceWrapperBase::FindServingSet(KZTCapture::StreamType needed, KZTCapture::StreamType type, const StreamProfile& asked,
                                       Set* chosen) {
    // Supersets of the needed streams, fewest streams first.
    std::vector<KZTCapture::StreamType> masks;
    // For needed = 5 (Color and IR) this collects 5, 7, 13, 15, 21, 23, 29 and 31. A needed bit
    // above 16 matches no mask, so the search then ends with false.
    for (KZTCapture::StreamType mask = 1; mask <= kAllStreams; ++mask)
        if ((mask & needed) == needed && (mask & ~kAllStreams) == 0) masks.push_back(mask);
    // Ordering by number of streams avoids running more of them than necessary. The sort is
    // stable, so equal counts stay in ascending order: for needed = 5 the result is 5, 7, 13, 21,
    // 15, 23, 29, 31.
    std::stable_sort(masks.begin(), masks.end(),
                     [](KZTCapture::StreamType a, KZTCapture::StreamType b) { return std::popcount(unsigned(a)) < std::popcount(unsigned(b)); });
    // The stream being started is taken out, because its own old profile must not restrict the
    // choice.
    const KZTCapture::StreamType running = m_wantedStreams & ~type;
    bool found = false;
    for (KZTCapture::StreamType mask : masks) {
        for (int32_t index = 0; index < kMaxSetsPerMask; ++index) {
            Set offered{};
            const kztStatus status = m_device->QueryStreamProfileSet(mask, index, &offered);
            if (index == 0)
                TQSDK_LOG(kInfo, kFile, "[Error recovery] Request another valid profile for stream 0x%X(%S) returned %d",
                          static_cast<unsigned>(mask), StreamTypeName(mask), status);
            // A failed query ends this mask's list, and the search moves on to the next mask.
            if (status < 0) break;
            // The other streams' readers were set up for their present size and format, so a set
            // that alters any of them is passed over even if the device accepts it.
            bool keeps = true;
            for (KZTCapture::StreamType s : kStreamTypes)
                if ((running & s) && !SameProfile(Entry(offered, s), Entry(m_currentConfig, s))) keeps = false;
            if (!keeps || ToBitmapPixelFormat(static_cast<uint32_t>(Entry(offered, type).format)) == BitmapPixelFormat_Unknown ||
                m_device->IsStreamProfileSetValid(&offered) == 0)
                continue;
            if (SameProfile(Entry(offered, type), asked)) {
                *chosen = offered;
                return true;
            }
            if (!found) *chosen = offered;  // the asked profile is not to be had beside the others
            found = true;
        }
        // The choice is made per mask: once a smaller mask has given an acceptable set, larger
        // ones are not tried, even if one of them might offer the exact profile asked for.
        if (found) return true;
    }
    return false;
}

// Replaces the running set and goes back to the old one if the device refuses. It returns false
// even when going back worked, so the caller must not mark its new stream as wanted. Both callers
// hold DeviceLife and have let go of m_lock before the call.
bool DeviceWrapperBase::ApplySet(const Set& next) {
    const Set previous = m_currentConfig;
    // With nothing running there is no streaming to end, so the device is restarted only when the
    // previous set had streams. This comes before m_lock is taken, so a stop can still be
    // registered during the restart.
    if (ActiveStreams(previous) != 0) RestartDevice();
    TqAutoLock lock(&m_lock);
    m_currentConfig = next;
    const kztStatus status = StartDeviceStreaming();
    if (status >= 0) {
        // Drops the wanted bit of streams the new set does not carry. Bits are only removed here;
        // the caller adds those of the streams it started.
        m_wantedStreams &= ActiveStreams(m_currentConfig);
        return true;
    }
    TQSDK_LOG(kError, kFile, "[Error recovery] Failed to set camera profile, error %d - trying to restore previous combination",
              status);
    m_currentConfig = previous;
    if (ActiveStreams(previous) != 0) {
        const kztStatus again = StartDeviceStreaming();
        if (again < 0) {
            // Worked out before the set and the wanted bits are cleared below, since both are
            // needed to know which streams still have a reader to be told.
            const KZTCapture::StreamType m = ActiveStreams(m_currentConfig) & m_wantedStreams;
            TQSDK_LOG(kError, kFile, "[Error recovery] Failed to start streaming, error %d - notify unavailble to streams:%d",
                      again, m);
            notifyStreamsAvailblilityChanged(m);
            // Neither set could be started, so the state is put back to nothing running. A later
            // start then begins from an empty set and skips the restart in ApplySet.
            std::memset(&m_currentConfig, 0, sizeof m_currentConfig);
            m_wantedStreams = 0;
        }
    }
    return false;
}

// Starts one stream beside those already wanted, returning true once it is both carried and
// wanted. If profileChanged comes back true, a different profile was chosen and the caller's
// description no longer fits; GetCurrentProfile gives the one in force after a successful start.
bool DeviceWrapperBase::StartStream(HSTRING frameKind, IVideoSourceDescription* description, bool* profileChanged) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::StartStream");
    bool changedLocal = false;
    bool& changed = profileChanged ? *profileChanged : changedLocal;
    changed = false;
    DeviceLife life(*this);
    // Held in an optional so it can be dropped before ApplySet while the device life is kept to
    // the end of the method.
    std::optional<TqAutoLock> lock(std::in_place, &m_lock);
    const KZTCapture::StreamType t = StreamTypeOf(frameKind);
    const KZTCapture::StreamType active = ActiveStreams(m_currentConfig);
    TQSDK_LOG(kInfo, kFile, "StartStream %S", StreamTypeName(t));
    // Being carried is not enough: a stream left running after its stop is active but not wanted,
    // and must go on to the take-over check below.
    if ((t & m_wantedStreams & active) == t) {
        TQSDK_LOG(kInfo, kFile, "Stream %S is already active", StreamTypeName(t));
        return true;
    }
    if (!m_device || !description) {
        TQSDK_LOG(kError, kFile, "[Error recovery] no available profiles or unsupported format - can't activate the stream 0x%X",
                  static_cast<unsigned>(t));
        return false;
    }
    const StreamProfile profile = ProfileFrom(description, platform::winrt::View(frameKind), m_faceMode);
    if ((t & active) == t && SameProfile(Entry(m_currentConfig, t), profile)) {
        // The running set carries the stream at this profile for nobody: its frames are read again.
        TQSDK_LOG(kInfo, kFile, "Stream %S runs already at this profile, taking it over", StreamTypeName(t));
        m_wantedStreams |= t;
        return true;
    }
    Set candidate = WantedSet();
    Entry(candidate, t) = profile;
    const bool valid = m_device->IsStreamProfileSetValid(&candidate) != 0;
    TQSDK_LOG(kInfo, kFile, "checked validity of the profileset below, isValid : %d", valid ? 1 : 0);
    LogProfileSet(candidate);
    if (!valid) {
        TQSDK_LOG(kInfo, kFile, "[Error recovery] IsStreamProfileSetValid returned false");
        // The camera refuses some unions of streams: a larger set it runs may carry them all.
        if (!FindServingSet(m_wantedStreams | t, t, profile, &candidate)) {
            TQSDK_LOG(kError, kFile, "[Error recovery] no available profiles or unsupported format - can't activate the stream 0x%X",
                      static_cast<unsigned>(t));
            return false;
        }
        // A substitute may still have the asked profile for this stream and differ only in the
        // extra streams it carries; the caller is told of a change only when its own stream
        // differs.
        if (!SameProfile(Entry(candidate, t), profile)) {
            TQSDK_LOG(kInfo, kFile, "found a new valid profile, update the source description to: %S",
                      VideoSourceDescriptionToString(DescriptionAtMaxRate(Entry(candidate, t))));
            changed = true;
        }
    }
    // The set is applied off the wrapper lock: the device is made anew for it.
    lock.reset();
    if (!ApplySet(candidate)) return false;
    TqAutoLock again(&m_lock);
    // Only this stream's bit is added. Writing back a mask saved before the lock was dropped would
    // undo a stop of another stream that came in meanwhile.
    m_wantedStreams |= t;
    return true;
}

void DeviceWrapperBase::StopStream(HSTRING frameKind) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::StopStream");
    // A stop never waits for the device's life: its holder may be waiting on a service that is
    // gone. The stream is dropped at once (its reads end), the set follows when the life is free.
    DeviceLife life(*this, std::try_to_lock);
    {
        TqAutoLock lock(&m_lock);
        const KZTCapture::StreamType t = StreamTypeOf(frameKind);
        const KZTCapture::StreamType active = ActiveStreams(m_currentConfig) & m_wantedStreams;
        if (!(t & active)) {
            TQSDK_LOG(kInfo, kFile, "Stream %S is not active, return with no action", StreamTypeName(t));
            return;
        }
        TQSDK_LOG(kInfo, kFile, "Stopping Stream %S", StreamTypeName(t));
        // From here on ReadImage refuses the stream, even if the device goes on delivering it
        // until the set is changed.
        m_wantedStreams &= ~t;
        m_stopsPending = true;
        // A count rather than a flag: a waiting read compares it with the value it saw earlier, so
        // each waiter notices the stop without anyone having to reset it.
        ++m_stops;
        if (!life.Owns()) TQSDK_LOG(kInfo, kFile, "The device is being made anew, the stop of %S is applied after it", StreamTypeName(t));
    }
    { std::lock_guard lock(m_replacedMutex); }
    // The empty lock scope just above prevents a lost wake-up. A read that has tested its
    // condition but is not yet asleep holds m_replacedMutex, so passing through that mutex puts
    // the notification after the read has begun to wait.
    m_replaced.notify_all();
    // The holder may have let the life go since the try: then the stop is applied here; otherwise
    // the life's holder sees it before or just after it lets go.
    if (!life.Owns()) {
        DeviceLife retry(*this, std::try_to_lock);
    }
}

void DeviceWrapperBase::ApplyLateStops() {
    {
        TqAutoLock lock(&m_lock);
        // The flag is read in a scope of its own so that m_lock is free again before the life is
        // tried for, keeping the order of life first, then lock.
        if (!m_stopsPending) return;
    }
    DeviceLife again(*this, std::try_to_lock);
}

// Brings the running set into line with the wanted streams, round after round until no stop is
// pending. Several stops that arrive together are handled by one change of set.
void DeviceWrapperBase::ApplyStops() {
    for (;;) {
        Set rest{};
        KZTCapture::StreamType wanted = 0;
        {
            TqAutoLock lock(&m_lock);
            if (!m_stopsPending) return;
            // Cleared before the work, not after it: a stop that arrives during the restart raises
            // the flag again and gets another round. Clearing it at the end would lose that stop.
            m_stopsPending = false;
            wanted = m_wantedStreams;
            // Nothing runs for nobody: no set to change.
            if ((ActiveStreams(m_currentConfig) & ~wanted) == 0) continue;
            rest = WantedSet();
            // With no stream wanted the rest is empty; the validity question is skipped and the
            // device is restarted below without being started again.
            if (wanted != 0 && m_device && m_device->IsStreamProfileSetValid(&rest) == 0) {
                // A stop never ends another provider's stream: the running set goes on serving the
                // others, and the stopped streams' frames are left unread.
                TQSDK_LOG(kInfo, kFile, "The camera refuses the other streams alone, the running set goes on");
                continue;
            }
            m_currentConfig = rest;
        }
        if (!RestartDevice()) continue;
        if (wanted != 0) {
            TqAutoLock lock(&m_lock);
            // Runs with the reduced set stored above. If even that fails, any listed set for the
            // same streams is better than ending them, and activateAnyValidProfile informs their
            // readers of the outcome.
            const kztStatus status = StartDeviceStreaming();
            if (status < 0) {
                TQSDK_LOG(kWarn, kFile, "[Error recovery] Failed to restore other streams , error %d", status);
                activateAnyValidProfile();
            }
        }
    }
}

// Starts several streams with one change of set instead of a restart for each. Unlike StartStream
// it does not look for a substitute: if the device refuses the candidate, the method returns and
// the running set stays as it was.
void DeviceWrapperBase::SimultaneousStart(const std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>>& sources,
                                          KZTCapture::StreamType mask) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::SimultaneousStart");
    DeviceLife life(*this);
    std::optional<TqAutoLock> lock(std::in_place, &m_lock);
    const KZTCapture::StreamType active = ActiveStreams(m_currentConfig);
    TQSDK_LOG(kInfo, kFile, "StartStream, activeStreamsMap %S", StreamTypeName(active));
    if (!m_device) {
        TQSDK_LOG(kError, kFile, "Failed to start device streaming, device does not exists");
        return;
    }
    Set candidate{};
    // Running streams are included, but their profiles too are taken from sources. One without a
    // description there gets no entry in the candidate, and so is no longer wanted once the set is
    // applied.
    const KZTCapture::StreamType wanted = mask | active;
    for (const auto& [frameKind, description] : sources) {
        const KZTCapture::StreamType t = FrameKindToStreamType(frameKind, m_deviceModel);
        if ((t & wanted) && description) Entry(candidate, t) = ProfileFrom(description, frameKind, m_faceMode);
    }
    const bool valid = m_device->IsStreamProfileSetValid(&candidate) != 0;
    TQSDK_LOG(kInfo, kFile, "checked validity of the profileset below, isValid : %d", valid ? 1 : 0);
    LogProfileSet(candidate);
    if (!valid) return;
    lock.reset();
    if (!ApplySet(candidate)) return;
    TqAutoLock again(&m_lock);
    // Requested streams that got no profile are masked out. With nothing wanted before, mask 7 and
    // profiles for Color and Depth only, (0 | 7) & 3 leaves 3.
    m_wantedStreams = (m_wantedStreams | mask) & ActiveStreams(m_currentConfig);
}

// Hands m_currentConfig to the device as a whole, so callers store the intended set there first.
// On failure it only logs and returns the status; restoring or clearing the set is left to the
// caller.
kztStatus DeviceWrapperBase::StartDeviceStreaming() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::StartDeviceStreaming");
    DeviceLife life(*this);
    TqAutoLock lock(&m_lock);
    if (!m_device) {
        TQSDK_LOG(kError, kFile, "Failed to start device streaming, device does not exists");
        return KZT_STATUS_DEVICE_LOST;
    }
    TQSDK_LOG(kInfo, kFile, "m_device->SetStreamProfileSet");
    const kztStatus status = m_device->SetStreamProfileSet(&m_currentConfig);
    TQSDK_LOG(kInfo, kFile, "StartDeviceStreaming : tried setting profile below, status : %d", status);
    LogProfileSet(m_currentConfig);
    // These queries serve the log line alone, so they are not made when that level is off.
    if (ComponentLogger()->IsLevelEnabled(kInfo)) {
        if (auto* priority = static_cast<kiv::IClientPriority*>(m_device->QueryInstance(kiv::IClientPriority::CUID))) {
            float adaptive = 0.0f;
            m_device->QueryProperty(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, &adaptive);
            TQSDK_LOG(kInfo, kFile,
                      "StartDeviceStreaming : current available profiles count : Color=%d Depth=%d IR=%d, isAdaptive : %d, "
                      "priority type : %d",
                      m_device->QueryStreamProfileSetCount(1), m_device->QueryStreamProfileSetCount(2),
                      m_device->QueryStreamProfileSetCount(4), adaptive != 0.0f ? 1 : 0, priority->QueryClientPriority());
        }
    }
    if (status >= 0) {
        notifyProjectionChanged(ActiveStreams(m_currentConfig));
        return status;
    }
    TQSDK_LOG(kError, kFile, "Failed to set camera profile, error %d", status);
    switch (status) {
        case KZT_STATUS_DEVICE_BUSY:
            TQSDK_LOG(kError, kFile, "Failed to set camera profile, there is alraedy an active stream on this device");
            break;
        case KZT_STATUS_HANDLE_INVALID:
            TQSDK_LOG(kError, kFile, "Failed to set camera profile, m_currentConfig==nullptr");
            break;
        case KZT_STATUS_PARAM_UNSUPPORTED: {
            TQSDK_LOG(kError, kFile, "Failed to set camera profile, IsStreamProfileSetValid fail on m_currentConfig");
            // For comparison in the log only: shows the first IR set the device lists next to the
            // refused one. The status returned stays that of the refused set.
            Set first{};
            m_device->QueryStreamProfileSet(KZTCapture::STREAM_TYPE_IR, 0, &first);
            const StreamProfile& p = Entry(first, KZTCapture::STREAM_TYPE_IR);
            TQSDK_LOG(kInfo, kFile,
                      "QueryStreamProfileSet on 0 index : format : %S, width : %d, height : %d, max frame rate :%f, min frame "
                      "rate :%f",
                      kzt::PixelFormatName(p.format), p.width, p.height, static_cast<double>(p.frameRateMax),
                      static_cast<double>(p.frameRateMin));
            break;
        }
        case KZT_STATUS_FEATURE_UNSUPPORTED:
            TQSDK_LOG(kError, kFile, "Failed to set camera profile, all of the profiles for all types in m_currentConfig are empty ");
            break;
        default:
            break;
    }
    return status;
}

// Last resort when the remaining streams cannot be started: takes the first set listed for exactly
// those streams, whatever its size or rate. If this fails too, their readers are told the streams
// are gone and all state is cleared.
void DeviceWrapperBase::activateAnyValidProfile() {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::activateAnyValidProfile");
    DeviceLife life(*this);
    TqAutoLock lock(&m_lock);
    const KZTCapture::StreamType e = ActiveStreams(m_currentConfig);
    TQSDK_LOG(kInfo, kFile, "[Error recovery] will try to activate any valid profile, activeStreamsMap = %d", e);
    Set q{};
    kztStatus s = m_device ? m_device->QueryStreamProfileSet(e, 0, &q) : KZT_STATUS_DEVICE_LOST;
    TQSDK_LOG(kInfo, kFile, "Request another valid profile for stream 0x%X(%S) returned %d", static_cast<unsigned>(e),
              StreamTypeName(e), s);
    int valid = 0;
    if (s >= 0) {
        bool usable = true;
        // One stream with a format that has no bitmap counterpart spoils the whole set, as its
        // frames could not be handed on.
        for (int j = 0; j < 8; ++j)
            if ((e & (1 << j)) && ToBitmapPixelFormat(static_cast<uint32_t>(Entry(q, 1 << j).format)) == BitmapPixelFormat_Unknown)
                usable = false;
        if (usable) {
            valid = 1;
            m_currentConfig = q;
            s = StartDeviceStreaming();
            if (s >= 0) {
                // The new profiles may differ from those the readers asked for, so they are told
                // the set now in force.
                notifyStreamsConfigChanged(e, m_currentConfig);
                return;
            }
        }
    }
    TQSDK_LOG(kError, kFile, "Failed to set camera profile or no valid profile found, valid = %d, error %d ", valid, s);
    notifyStreamsAvailblilityChanged(e);
    std::memset(&m_currentConfig, 0, sizeof m_currentConfig);
    m_wantedStreams = 0;
}

// Reports the first set the device lists for this stream alone, without changing what runs. Each
// output pointer may be null. True means only that a set was found: the format can still be
// Unknown, so callers must check it. On failure at most the format is written.
bool DeviceWrapperBase::QueryStreamProfile(HSTRING frameKind, int32_t, BitmapPixelFormat* format, int32_t* width,
                                           int32_t* height, int32_t* frameRate) {
    TqAutoLock lock(&m_lock);
    const KZTCapture::StreamType t = StreamTypeOf(frameKind);
    Set q{};
    const kztStatus s = m_device ? m_device->QueryStreamProfileSet(t, 0, &q) : KZT_STATUS_DEVICE_LOST;
    const StreamProfile& p = Entry(q, t);
    TQSDK_LOG(kInfo, kFile, "checking profile %S #%d: %S, %dx%d, %f-%f, status=%d", StreamTypeName(t), 0,
              kzt::PixelFormatName(p.format), p.width, p.height, static_cast<double>(p.frameRateMin),
              static_cast<double>(p.frameRateMax), s);
    if (s < 0) {
        if (s == KZT_STATUS_ITEM_UNAVAILABLE) {
            if (format) *format = BitmapPixelFormat_Unknown;
            TQSDK_LOG(kDebug, kFile, "No more available profiles");
        } else {
            TQSDK_LOG(kError, kFile, "Failed to get camera valid profile");
        }
        return false;
    }
    if (width) *width = p.width;
    if (height) *height = p.height;
    const BitmapPixelFormat bitmap = ToBitmapPixelFormat(static_cast<uint32_t>(p.format));
    if (format) *format = bitmap;
    if (frameRate) *frameRate = TruncatedFrameRate(p.frameRateMax);
    if (bitmap == BitmapPixelFormat_Unknown) TQSDK_LOG(kError, kFile, "Invalid/unsupported pixel format %d", p.format);
    return true;
}

ATL::CComPtr<VideoSourceDescription> DeviceWrapperBase::GetCurrentProfile(HSTRING frameKind) {
    return ToVideoSourceDescription(Entry(m_currentConfig, StreamTypeOf(frameKind)));
}

// Destroys the timed-out reads the module has finished with, which releases their images. Any
// status other than in progress or timed out counts as finished, errors included. The timeout
// applies to each read in turn; ReadImage passes 0, which only polls, because it holds m_lock
// here.
void DeviceWrapperBase::ReapAbandonedReads(int32_t timeoutMs) {
    for (auto read = m_abandonedReads.begin(); read != m_abandonedReads.end();) {
        const kztStatus status = (*read)->syncPoint ? (*read)->syncPoint->Synchronize(timeoutMs) : KZT_STATUS_NO_ERROR;
        if (status == KZT_STATUS_EXEC_INPROGRESS || status == KZT_STATUS_EXEC_TIMEOUT)
            ++read;
        else
            read = m_abandonedReads.erase(read);
    }
}

int32_t DeviceWrapperBase::ReadImage(HSTRING frameKind, uint8_t* buffer, uint32_t capacity, BitmapPixelFormat format,
                                     int32_t height, int32_t width, int32_t stride, int64_t* timeStamp) {
    const KZTCapture::StreamType t = StreamTypeOf(frameKind);
    // On the heap: after a time-out the module may still fill the sample.
    auto read = std::make_unique<PendingRead>();
    kztStatus status = KZT_STATUS_NO_ERROR;
    uint64_t generation = 0;
    if (m_replacing) {
        // The device is being made anew, which may take the service's while: the read waits for
        // the new one, or for a stop, a frame's time at most, so its reader can see its own stop.
        float rate = 0;
        {
            TqAutoLock lock(&m_lock);
            rate = Entry(m_currentConfig, t).frameRateMax;
        }
        // 30 frames a second gives 33 ms and 60 gives 16. A rate of 0, a NaN or one outside 1 to
        // 1000 falls back to 33 ms, which also avoids dividing by zero.
        const auto frame = std::chrono::milliseconds(rate >= 1.0f && rate <= 1000.0f ? static_cast<int>(1000.0f / rate) : 33);
        // Taken before the wait so that any later stop makes the values differ and ends it early.
        const uint64_t stops = m_stops;
        std::unique_lock lock(m_replacedMutex);
        platform::clock()->waitFor(lock, m_replaced, frame, [&] { return !m_replacing || m_stops != stops; });
        if (m_replacing) return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
    }
    {
        TqAutoLock lock(&m_lock);
        ReapAbandonedReads(0);
        // A stream the set carries for nobody is not read.
        const KZTCapture::StreamType active = ActiveStreams(m_currentConfig) & m_wantedStreams;
        if (!(t & active)) {
            TQSDK_LOG(kError, kFile, "Stream is inactive. streamType = %S, activeStreamsMap = %S", StreamTypeName(t),
                      StreamTypeName(active));
            return ISOURCE_STATUS_ERROR;
        }
        // Asked again under the lock, because a replacement may have begun since the first test or
        // the wait.
        if (m_replacing) return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;  // read again
        if (!m_device) {
            TQSDK_LOG(kError, kFile, "Failed to read frame - device is null");
            return ISOURCE_STATUS_SOURCE_NOT_AVAILABLE;
        }
        status = m_device->ReadStreamsAsync(t, &read->sample, &read->syncPoint);
        // Noted under the same lock as the request, so it names the device that serves this read.
        // A different value after the wait means a failure may come from the replacement, not the
        // camera.
        generation = m_deviceGeneration;
    }
    // The wait is outside the lock: the streams of one device are read by one thread each, and a
    // read held under the lock would make the others wait for its stream's next frame.
    if (status >= 0 && read->syncPoint) status = read->syncPoint->Synchronize(kReadTimeoutMs);
    {
        TqAutoLock lock(&m_lock);
        if (status == KZT_STATUS_EXEC_TIMEOUT || status == KZT_STATUS_EXEC_INPROGRESS) {
            TQSDK_LOG(kWarn, kFile, "Frame read timed out after %d ms, streamType = %S", kReadTimeoutMs, StreamTypeName(t));
            // Moving the pointer keeps the sample at the address given to the module. Returning
            // without this would destroy the read while it may still be written to.
            m_abandonedReads.push_back(std::move(read));
            return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
        }
        if (status < 0 && generation != m_deviceGeneration) {
            // A start or stop of another stream replaced the device and ended this read with it.
            TQSDK_LOG(kDebug, kFile, "The device was replaced during the read of %S, status %d", StreamTypeName(t), status);
            return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
        }
        if (status < 0) {
            if (status == KZT_STATUS_STREAM_CONFIG_CHANGED && m_device) {
                TQSDK_LOG(kInfo, kFile,
                          "Got KZT_STATUS_STREAM_CONFIG_CHANGED while streaming, starting to change the streaming profile");
                // The permission for profile changes is switched off and on again, and the reader
                // gets a status of its own, so it can tell a changed profile from a lost source.
                m_device->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, 0.0f);
                m_device->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, 1.0f);
                return ISOURCE_STATUS_STREAM_CONFIG_CHANGED;
            }
            TQSDK_LOG(kError, kFile, "Failed to read frame with KZT_STATUS = %d", status);
            return ISOURCE_STATUS_SOURCE_NOT_AVAILABLE;
        }
    }
    // From here on no lock is held: the read owns its image, so a slow copy does not delay other
    // streams. The image is released when the read goes out of scope at any of the returns below.
    KZTImage* image = read->sample.images[SlotOf(t)];
    if (!image) {
        TQSDK_LOG(kError, kFile, "Failed to get image access with KZT_STATUS = %d", KZT_STATUS_ITEM_UNAVAILABLE);
        return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
    }
    const KZTImage::ImageInfo info = image->QueryInfo();
    // The copy does not scale or crop, so the frame must have exactly the size the caller expects.
    if (info.width != width || info.height != height) {
        TQSDK_LOG(kError, kFile, "Invalid image size - KZTImage (width %d, height %d), Output buffer (width %d, height %d)",
                  info.width, info.height, width, height);
        return ISOURCE_STATUS_BUFFER_SIZE_ERROR;
    }
    KZTImage::ImageData data{};
    // After this succeeds, every way out has to pass through ReleaseAccess, as the plane check and
    // the end of the method do.
    status = image->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &data);
    if (status < 0) {
        TQSDK_LOG(kError, kFile, "Failed to get image access with KZT_STATUS = %d", status);
        return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
    }
    KZTImageService::PlaneInfo planes[4] = {};
    auto* layout = static_cast<KZTImageService*>(image->QueryInstance(KZTImageService::CUID));
    if (!layout || layout->QueryPlaneInfo(planes) < 1 || planes[0].bytesPerPixel <= 0) {
        TQSDK_LOG(kError, kFile, "Failed to get image access with KZT_STATUS = %d", KZT_STATUS_ITEM_UNAVAILABLE);
        image->ReleaseAccess(&data);
        return ISOURCE_STATUS_IMAGE_NOT_AVAILABLE;
    }
    const int32_t bytesPerPixel = planes[0].bytesPerPixel;
    const int32_t r = CameraDependentImageCopying(data, info, bytesPerPixel, buffer, capacity, height, width, stride,
                                                  format, frameKind);
    if (r == ISOURCE_STATUS_BUFFER_SIZE_ERROR) {
        TQSDK_LOG(kError, kFile,
                  "Buffer capacity is not big enough. capacity :%d, width :%d, height :%d, pixelSize : %d, facemode : %d",
                  static_cast<int>(capacity), width, height, bytesPerPixel, m_faceMode ? 1 : 0);
    } else if (r != 0) {
        TQSDK_LOG(kError, kFile, "Failed to copy from TQ sdk image to MS image buffer");
    } else {
        const int64_t stamp = image->QueryTimeStamp();
        // Written only after a successful copy. The log multiplies the stamp by 1e-7, so 15000000
        // is shown as 1.5000.
        if (timeStamp) *timeStamp = stamp;
        TQSDK_LOG(kTrace, kFile, "New image %S, timestamp = %.4f", StreamTypeName(t), static_cast<double>(stamp) * 1e-7);
    }
    image->ReleaseAccess(&data);
    return r;
}

int32_t DeviceWrapperBase::CameraDependentImageCopying(const KZTImage::ImageData& data, const KZTImage::ImageInfo& info,
                                                       int32_t bytesPerPixel, uint8_t* buffer, uint32_t capacity, int32_t,
                                                       int32_t, int32_t stride, BitmapPixelFormat, HSTRING) {
    kiv::ScopeLog trace("TavrixCam::DeviceWrapperBase::CameraDependentImageCopying");
    // Rows are written at the destination's stride: the last row ends (h - 1) x stride + w x bpp
    // bytes in, computed in 64 bits. A stride shorter than a row would overlap the rows.
    const int64_t rowBytes = static_cast<int64_t>(info.width) * bytesPerPixel;
    // Since rowBytes is positive, the stride test also turns away zero and negative strides. The
    // INT32_MAX limit is there because the row length is narrowed to 32 bits for the copy call.
    if (!buffer || !data.planes[0] || info.width <= 0 || info.height <= 0 || bytesPerPixel <= 0 || stride < rowBytes ||
        rowBytes > INT32_MAX)
        return ISOURCE_STATUS_BUFFER_SIZE_ERROR;
    // For 640 x 480 at 4 bytes and a stride of 2624: 479 x 2624 + 2560 = 1259456. The last row
    // needs no padding, so a buffer 64 bytes short of 480 full strides is still accepted.
    const int64_t needed = static_cast<int64_t>(info.height - 1) * stride + rowBytes;
    if (needed > static_cast<int64_t>(capacity)) return ISOURCE_STATUS_BUFFER_SIZE_ERROR;
    // The region's width is given in bytes, as the routine works on single 8-bit channels; that
    // makes the copy independent of the pixel format. Only the first plane is copied.
    zpkiCopyPlane_8u_C1(data.planes[0], data.pitches[0], buffer, stride,
                        ZpkRoiSize{static_cast<int32_t>(rowBytes), info.height});
    return 0;
}

}  // namespace TavrixCam
