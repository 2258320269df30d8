/*
 * Turns the frames and messages of a camera service into samples and sync points that an
 * application waits on. A selected profile set opens a stream client; its frames reach Deliver,
 * which gives them to queued reads or keeps them in one buffered sample, and reads look in that
 * sample before they queue. The device mutex guards the stream, the queue, the buffered sample and
 * the projection; the profile mutex guards the profile list. Where both are held, the device mutex
 * is taken first. A failure message completes the queued reads and makes later ones fail until a
 * profile set is selected again.
 */
#include "Device.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "ExtensionServiceSide.h"
#include "KztSafeExecute.h"
#include "PlatformCameraImpl.h"
#include "PowerStateProvider.h"
#include "ProfileSets.h"
#include "kiv/ScopeLog.h"
#include "kzt/KZTProjection.h"

namespace kiv {

using namespace camera;

namespace {

// Asks for a blocking read of whichever stream comes first. ReadStreamsAsync tests for it before
// it looks at syncPoint, so that pointer may be null for such a read.
constexpr KZTCapture::StreamType kAnyStream = static_cast<KZTCapture::StreamType>(0x80000000u);
// The first id goes to the projection the device keeps for itself, the second to projections made
// for the platform camera.
constexpr uint32_t kHX7C = KZTFourCC("HX7C");
constexpr uint32_t kSLZS = KZTFourCC("SLZS");

// Builds the location text of a thrown status: Trace("f", 633) gives f @ "Device"(633).
std::string Trace(const char* function, int line) {
    return std::string(function) + " @ \"Device\"(" + std::to_string(line) + ")";
}

// The sample's images of the mask's streams in stream order, null ones included.
std::vector<void*> OutputsOf(uint32_t mask, const KZTCapture::Sample& sample) {
    // The number of entries follows the mask and not the images present, so the count given to the
    // scheduler is the same whether or not an image is missing.
    std::vector<void*> outputs;
    for (uint32_t b : kStreamBits)
        if (mask & b) outputs.push_back(sample.images[SlotOf(b)]);
    return outputs;
}

// Overwrites the pointers without releasing them. A caller that reuses a sample has to release its
// old images before the next read.
void ClearSample(KZTCapture::Sample* sample) {
    std::fill(std::begin(sample->images), std::end(sample->images), nullptr);
}

// The shared pointer from MakeSyncPoint gives up its own reference when it ends, so the pointer
// handed to the application needs one more. A sync point without the counting interface is left as
// it is.
void AddSyncPointRef(KZTSyncPoint* syncPoint) {
    if (auto* counted = static_cast<KZTAddRef*>(syncPoint->QueryInstance(KZTAddRef::CUID))) counted->AddRef();
}

}  // namespace

// The priority callback and the relay both hold this object's address, so the device must stay
// where it was built. ReadProfiles runs last because it needs the capture device, the priority and
// the client type; if it throws, construction fails.
Device::Device(std::shared_ptr<ICamera> camera, std::shared_ptr<CaptureDeviceBase> captureDevice,
               const KZTCapture::DeviceInfo& info, KZTSession& session, KZTSchedulerService* scheduler,
               int32_t clientType)
    : m_deviceInfo(info),
      m_captureDevice(std::move(captureDevice)),
      m_camera(std::move(camera)),
      m_streamRelay(std::make_unique<StreamRelay>(static_cast<StreamSink&>(*this))),
      m_session(session),
      m_scheduler(scheduler),
      m_sampleFactory(session),
      m_clientsNotification(m_captureDevice),
      m_clientPriority([this] { ReadProfiles(); }),
      m_clientType(clientType) {
    ScopeLog trace(
        "kiv::Device::Device(std::shared_ptr<kiv::ICamera>, std::shared_ptr<kiv::CaptureDeviceBase>, "
        "const KZTCapture::DeviceInfo &, KZTSession &, KZTSchedulerService &, kiv::ClientType)");
    // Until a set is selected, a query for index -1 returns this all-zero record.
    std::memset(&m_profileSet, 0, sizeof m_profileSet);
    m_streamMask = 0;
    ReadProfiles();
}

// The stream is ended and the relay detached before the queue is emptied. Both steps run inside
// SafeExecuteEx where they can throw, because an exception must not leave a destructor.
Device::~Device() {
    Disconnect();
    // A thread waiting on a read would otherwise wait on a sync point nobody signals.
    SafeExecuteEx(StatusBody([&] {
        std::lock_guard lock(m_deviceMutex);
        CompletePendingReads(KZT_STATUS_DEVICE_LOST);
    }));
}

// Creates the platform camera on first use, under the device mutex, so that two threads asking at
// once get the same object. The device keeps ownership, and the result is null for a camera that
// has no platform side.
PlatformCameraImpl* Device::PlatformCamera() {
    if (!camera::HasPlatformCamera(*m_camera)) return nullptr;
    std::lock_guard lock(m_deviceMutex);
    // A failed creation stores nothing; the next lookup tries again.
    if (m_platformCamera) return m_platformCamera.get();
    // The factory below captures the capture device weakly, so a projection that the application
    // still holds does not keep the device alive after Disconnect.
    PlatformProjection projection;
    // The platform form: the service fills the record with the platform camera's calibration at
    // the resolution set last, and the id selects the projection module's enhanced-camera entry.
    projection.make = [device = std::weak_ptr<CaptureDeviceBase>(m_captureDevice)](int32_t mirror) -> KZTBase* {
        return new hx7::HX7QueriableProjection([device] { return ProjectionData(device); }, kSLZS, mirror != 0);
    };
    projection.setMirror = [](KZTBase& made, int32_t mirror) {
        // The cast holds because make returns this very type; setMirror must be given nothing but
        // objects that came from make.
        static_cast<hx7::HX7QueriableProjection&>(made).SetMirror(mirror);
    };
    auto made = std::make_unique<PlatformCameraImpl>(m_captureDevice, m_session, m_camera, std::move(projection));
    made->SetMirrorMode(m_mirrorMode.load());
    m_platformCamera = std::move(made);
    return m_platformCamera.get();
}

// The client leaves its member before Shutdown is called. Even if the shutdown throws, the device
// no longer counts as streaming, and a second call finds no client to end.
void Device::Disconnect() {
    // A service that has gone fails the shutdown: logged, and the rest still goes.
    SafeExecuteEx(StatusBody([&] {
        if (const std::shared_ptr<ActiveStreamClientBase> client =
                std::exchange(m_activeStreamClient, nullptr))
            Shutdown(*client);
    }));
    m_streamRelay->Detach();
    // Methods that dereference m_captureDevice must not run after this point. Projections hold
    // weak pointers and have to cope with an expired one.
    m_captureDevice.reset();
}

// Each result is cast to its interface type before it becomes void*. With several base classes
// their addresses can differ, and the caller casts the void* straight back to the interface it
// asked for.
void* Device::QueryInstance(uint32_t cuid) {
    return SafeExecute<void*, nullptr>([&]() -> void* {
        ScopeLog trace("virtual void *kiv::Device::QueryInstance(uint32_t)");
        if (cuid == 0 || cuid == KZTCapture::Device::CUID || cuid == KZTCapture::Device::CUID_EX)
            return static_cast<KZTCapture::Device*>(this);
        // A null platform camera stays null through the cast, so the caller sees an unsupported
        // interface and not a bad pointer.
        if (cuid == KZTPlatformCamera::CUID) return static_cast<KZTPlatformCamera*>(PlatformCamera());
        if (cuid == ClientsNotification::CUID) return static_cast<ClientsNotification*>(&m_clientsNotification);
        if (cuid == IClientPriority::CUID) return static_cast<IClientPriority*>(&m_clientPriority);
        return nullptr;
    });
}

// A null info is ignored, and the result is still NO_ERROR.
kztStatus Device::QueryDeviceInfo(KZTCapture::DeviceInfo* info) {
    SafeExecuteEx(StatusBody([&] {
        ScopeLog trace("virtual void kiv::Device::QueryDeviceInfo(KZTCapture::DeviceInfo *)");
        if (info) std::memcpy(info, &m_deviceInfo, sizeof m_deviceInfo);
    }));
    return KZT_STATUS_NO_ERROR;
}

// Fetches the profiles before taking the profile mutex, so queries on other threads are not held
// up by the service. A list update calls this with the device mutex held, so code that holds the
// profile mutex must not go on to take the device mutex. If building the sets throws, the old list
// stays.
void Device::ReadProfiles() {
    ScopeLog trace("void kiv::Device::ReadProfiles()");
    const int32_t priority = m_clientPriority.QueryClientPriority();
    std::map<uint32_t, std::vector<Profile>> groups =
        GroupByStream(Profiles(*m_captureDevice, m_allowProfileChange.load(), priority, m_clientType));
    std::lock_guard lock(m_profileMutex);
    m_profileSets = BuildProfileSets(*m_camera, std::move(groups));
}

// The mask is looked up as one exact key: the count for mask 3 is that of the combination, not the
// sum for masks 1 and 2. The list can be replaced before the caller asks for an entry, so
// QueryStreamProfileSet checks the index again.
int32_t Device::QueryStreamProfileSetCount(KZTCapture::StreamType streams) {
    return SafeExecute<int, 0>([&]() -> int {
        ScopeLog trace("virtual int kiv::Device::QueryStreamProfileSetCount(KZTCapture::StreamType)");
        std::lock_guard lock(m_profileMutex);
        const auto entry = m_profileSets.find(static_cast<uint32_t>(streams));
        return entry == m_profileSets.end() ? 0 : static_cast<int>(entry->second.size());
    });
}

kztStatus Device::QueryStreamProfileSet(KZTCapture::StreamType streams, int32_t index,
                                        KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::Device::QueryStreamProfileSet(KZTCapture::StreamType, int, "
            "KZTCapture::Device::StreamProfileSet *)");
        if (!set) return KZT_STATUS_HANDLE_INVALID;
        // Index -1 means the set selected last, whatever streams says. It belongs to the stream
        // state, hence the device mutex and not the profile mutex.
        if (index == -1) {
            std::lock_guard lock(m_deviceMutex);
            *set = m_profileSet;
            return KZT_STATUS_NO_ERROR;
        }
        if (index < 0) return KZT_STATUS_ITEM_UNAVAILABLE;
        if (streams == 0) return KZT_STATUS_PARAM_UNSUPPORTED;
        std::lock_guard lock(m_profileMutex);
        const auto entry = m_profileSets.find(static_cast<uint32_t>(streams));
        // Negative indexes are gone by now, so the cast to size_t cannot turn one into a huge
        // value. With three stored sets, 0 to 2 succeed and 3 ends an enumeration.
        if (entry == m_profileSets.end() || static_cast<size_t>(index) >= entry->second.size())
            return KZT_STATUS_ITEM_UNAVAILABLE;
        *set = RecordOf(entry->second[static_cast<size_t>(index)]);
        return KZT_STATUS_NO_ERROR;
    });
}

// A set is valid if it parses, matches a stored combination and asks for synchronisation on all of
// its profiles or on none. The capture device is asked last, since that is the only step that
// leaves the stored data.
int32_t Device::IsStreamProfileSetValid(KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecute<int, 0>([&]() -> int {
        ScopeLog trace(
            "virtual int kiv::Device::IsStreamProfileSetValid(KZTCapture::Device::StreamProfileSet *)");
        if (!set) return 0;
        const std::optional<Request> request = RequestOf(*set, m_clientType);
        if (!request || request->profiles.empty()) return 0;
        {
            // The inner scope gives the profile mutex back before the capture device is asked
            // below.
            std::lock_guard lock(m_profileMutex);
            if (!FindStoredProfileSet(m_profileSets, request->profiles, request->streams)) return 0;
        }
        // One unsynchronised profile has nothing to be combined with, so the stored match is
        // enough.
        if (request->profiles.size() == 1 && request->synced == 0) return 1;
        // With two profiles, synced 2 is checked as a synchronised set, 0 as an unsynchronised
        // one, and 1 is refused.
        const bool allSynced = request->synced == static_cast<int>(request->profiles.size());
        if (!allSynced && request->synced != 0) return 0;
        return camera::IsStreamProfileSetValid(*m_captureDevice, request->profiles, allSynced) ? 1 : 0;
    });
}

// Validates, ends a failed stream if there is one, then starts the new one. The device mutex is
// released in between for the shutdown, so the state is tested twice.
kztStatus Device::SetStreamProfileSet(KZTCapture::Device::StreamProfileSet* set) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::Device::SetStreamProfileSet(KZTCapture::Device::StreamProfileSet *)");
        if (!set) return KZT_STATUS_HANDLE_INVALID;
        // Done before any lock is taken, because the check takes the profile mutex itself and may
        // ask the capture device.
        if (!IsStreamProfileSetValid(set)) return KZT_STATUS_PARAM_UNSUPPORTED;
        // After a failure message the stream is over: its client is ended so that a set, the same
        // or another, can stream again. Ended outside the device mutex, which its frames take.
        std::shared_ptr<ActiveStreamClientBase> failed;
        {
            std::lock_guard deviceLock(m_deviceMutex);
            // A client with no recorded error is still streaming and has to be left alone; one
            // with an error may be replaced.
            if (m_activeStreamClient && !m_errorStatus) return KZT_STATUS_DEVICE_BUSY;
            failed = std::exchange(m_activeStreamClient, nullptr);
        }
        // A service that has gone fails the shutdown: logged, and the new client is still asked for.
        if (failed) SafeExecuteEx(StatusBody([&] { Shutdown(*failed); }));
        std::lock_guard deviceLock(m_deviceMutex);
        // Another thread may have started a stream while the mutex was free for the shutdown.
        if (m_activeStreamClient) return KZT_STATUS_DEVICE_BUSY;
        const std::optional<Request> request = RequestOf(*set, m_clientType);
        if (!request) ThrowStatus("-1", KZT_STATUS_FEATURE_UNSUPPORTED);
        StreamRequest stream;
        {
            // The list may have been replaced since the validity check, so the set is looked up
            // again. The pointer found leads into m_profileSets and is good only under this lock,
            // which is why the combination is copied.
            std::lock_guard profileLock(m_profileMutex);
            const Combination* stored =
                FindStoredProfileSet(m_profileSets, request->profiles, request->streams);
            if (!stored) ThrowStatus("-1", KZT_STATUS_FEATURE_UNSUPPORTED);
            stream.profiles = *stored;  // the stored values go on, client type and option bits included
        }
        // Validation left either no synchronised profile or all of them, so any nonzero count here
        // means all.
        stream.sync = request->synced != 0;
        stream.priority = m_clientPriority.QueryClientPriority();
        stream.clientType = m_clientType;
        stream.adaptive = m_allowProfileChange.load();
        stream.clientId = ClientIdentity(&m_session);
        // Stored before the client is asked for, since frames are checked against these values. If
        // AddClient throws, no client is set and reads return INIT_FAILED.
        m_profileSet = *set;
        m_streamMask = request->streams;
        // Frames left over from the previous stream must not answer reads of the new set.
        m_bufferedSample.reset();
        m_errorStatus.reset();
        // A frame that arrives on another thread during this call waits in OnFrame for the device
        // mutex, and so finds the set-up finished.
        m_activeStreamClient = AddClient(*m_captureDevice, stream, m_streamRelay->Handler());
        if (m_streamMask & KZTCapture::STREAM_TYPE_DEPTH) EnsureProjection();
        // A projection made for an earlier set is kept and refreshed here too, even when the new
        // set has no depth stream.
        if (m_projection) RefreshProjection();
        m_powerStateProviders.clear();
        // One provider for each of these streams in the set: mask 5 gives two, for bits 1 and 4.
        for (uint32_t bit : {1u, 2u, 4u, 8u, 16u})
            if (m_streamMask & bit)
                m_powerStateProviders.push_back(
                    std::make_shared<PowerStateProvider>(m_captureDevice, bit, m_session, m_camera));
        return KZT_STATUS_NO_ERROR;
    });
}

// ---- Reads ---------------------------------------------------------------------------------------

kztStatus Device::ReadStreamsAsync(KZTCapture::StreamType streams, KZTCapture::Sample* sample,
                                   KZTSyncPoint** syncPoint) {
    // Answers from the buffered sample when it holds every wanted stream, otherwise queues a read
    // that Deliver completes later. Either way the application gets a sync point to wait on,
    // already signalled in the first case.
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("lambda []()->kztStatus::operator()()->kztStatus");
        if (streams == kAnyStream) return ReadAnyStream(sample);
        if (!syncPoint || !sample) return KZT_STATUS_HANDLE_INVALID;
        // Cleared ahead of the state checks, so a read refused by them leaves no old pointers
        // behind.
        ClearSample(sample);
        std::lock_guard lock(m_deviceMutex);
        // The failure is kept, so each read returns it until SetStreamProfileSet starts a new
        // stream.
        if (m_errorStatus) return *m_errorStatus;
        if (!m_activeStreamClient || !m_scheduler) return KZT_STATUS_INIT_FAILED;
        // Zero stands for all streams of the selected set: with a set of mask 5, zero reads as 5.
        const uint32_t mask = streams == 0 ? m_streamMask : static_cast<uint32_t>(streams);
        // A stream the set does not carry never arrives: such a read could only hang.
        if ((mask & ~m_streamMask) != 0) return KZT_STATUS_PARAM_UNSUPPORTED;
        TQ_LOG(tqsdk::LOG_VERBOSE, "ReadStreamsAsync %d", static_cast<int>(mask));

        // Part of the mask is not enough. If a read wants mask 3 and just stream 1 is buffered,
        // the read is queued and the buffered image stays for a later read.
        if (m_bufferedSample && m_bufferedSample->IsComplete(mask)) {
            TQ_LOG(tqsdk::LOG_VERBOSE, "ReadStreamsAsync %d - from buffered", static_cast<int>(mask));
            m_bufferedSample->DetachImages(mask, sample);
            std::vector<void*> outputs = OutputsOf(mask, *sample);
            if (std::has_single_bit(mask))
                if (KZTImage* image = sample->images[SlotOf(mask)])
                    TQ_LOG(tqsdk::LOG_VERBOSE, "SignalContext %d (%lld)", static_cast<int>(mask),
                           static_cast<long long>(image->QueryTimeStamp()));
            const std::shared_ptr<KZTSyncPoint> point = MakeSyncPoint(outputs, syncPoint);
            // The extra reference is taken before the signal, so the application's pointer is
            // covered by the time anyone can act on the signal.
            AddSyncPointRef(point.get());
            SignalSyncPoint(point, outputs, KZT_STATUS_NO_ERROR);
            return KZT_STATUS_NO_ERROR;
        }

        TQ_LOG(tqsdk::LOG_VERBOSE, "ReadStreamsAsync %d - wait for it..", static_cast<int>(mask));
        const std::shared_ptr<ISample> fresh = m_sampleFactory.GetSample(mask, m_profileSet, nullptr);
        fresh->GetImages(mask, sample);
        std::vector<void*> outputs = OutputsOf(mask, *sample);
        const std::shared_ptr<KZTSyncPoint> point = MakeSyncPoint(outputs, syncPoint);
        // The device mutex is held until the outputs are marked as in progress, so no delivery can
        // complete this read and then have its result overwritten by that mark.
        m_pendingReads.push_back({point, fresh, mask});
        const kztStatus marked =
            m_scheduler->MarkOutputs(static_cast<int32_t>(outputs.size()),
                                     outputs.empty() ? nullptr : outputs.data(), KZT_STATUS_EXEC_INPROGRESS);
        if (marked < KZT_STATUS_NO_ERROR) {
            // The application gets no sync point: the read must not stay to be signalled.
            m_pendingReads.pop_back();
            *syncPoint = nullptr;
            return marked;
        }
        // Added after marking has succeeded: on the failing path above, the shared pointers hold
        // the sole reference and give it back themselves.
        AddSyncPointRef(point.get());
        return KZT_STATUS_NO_ERROR;
    });
}

// The blocking form of a read. It takes whatever complete streams are buffered; otherwise it
// queues a read for any stream and waits on a sync point that the application never sees.
kztStatus Device::ReadAnyStream(KZTCapture::Sample* sample) {
    ScopeLog trace("kztStatus kiv::Device::ReadAnyStream(KZTCapture::Sample *)");
    if (!sample) return KZT_STATUS_HANDLE_INVALID;
    ClearSample(sample);
    std::shared_ptr<KZTSyncPoint> point;
    std::shared_ptr<ISample> fresh;
    {
        std::lock_guard lock(m_deviceMutex);
        if (m_errorStatus) return *m_errorStatus;
        if (!m_activeStreamClient || !m_scheduler) return KZT_STATUS_INIT_FAILED;
        if (m_bufferedSample) {
            if (const uint32_t complete = m_bufferedSample->CompleteStreams()) {
                TQ_LOG(tqsdk::LOG_VERBOSE, "ReadStreamsAsync %d - from buffered", static_cast<int>(complete));
                m_bufferedSample->DetachImages(complete, sample);
                return KZT_STATUS_NO_ERROR;
            }
        }
        // The stream that will arrive is not known yet, so the sample is made for all streams of
        // the set. For the same reason the sync point has no outputs.
        fresh = m_sampleFactory.GetSample(m_streamMask, m_profileSet, nullptr);
        std::vector<void*> none;
        KZTSyncPoint* made = nullptr;
        point = MakeSyncPoint(none, &made);
        // A mask of 0 in the queue means that any stream completes the read.
        m_pendingReads.push_back({point, fresh, 0});
    }
    // Waits without the device mutex: the delivery or failure that signals this point has to take
    // it. The local shared pointers keep the point and the sample alive after the read has left
    // the queue.
    const kztStatus status = point->Synchronize(-1);
    if (status < KZT_STATUS_NO_ERROR) return status;
    // Of a set with mask 5, a delivery of stream 4 alone fills just that image; the others stay
    // null from the clearing above.
    fresh->GetImages(fresh->CompleteStreams(), sample);
    return KZT_STATUS_NO_ERROR;
}

// Needs a scheduler, which both read paths check beforehand. A failure is thrown and leaves *out
// untouched. The pointer stored there carries no reference of its own; a caller that passes it on
// has to call AddSyncPointRef.
std::shared_ptr<KZTSyncPoint> Device::MakeSyncPoint(std::vector<void*>& outputs, KZTSyncPoint** out) {
    KZTSyncPoint* made = nullptr;
    const kztStatus status = m_scheduler->CreateSyncPoint(static_cast<int32_t>(outputs.size()),
                                                          outputs.empty() ? nullptr : outputs.data(), &made);
    if (status < KZT_STATUS_NO_ERROR) ThrowStatus(std::to_string(status), status);
    if (!made) ThrowStatus(std::to_string(KZT_STATUS_ALLOC_FAILED), KZT_STATUS_ALLOC_FAILED);
    if (out) *out = made;
    return std::shared_ptr<KZTSyncPoint>(made, SdkReleaser{});
}

// Borrows the read's images just long enough to mark them as outputs. The guard releases them on
// every way out, also when signalling throws. A read for any stream has mask 0 and so no outputs.
void Device::SignalContext(const PendingRead& read, kztStatus status) {
    KZTCapture::Sample lent{};
    read.sample->GetImages(read.streams, &lent);
    struct Return {
        KZTCapture::Sample& sample;
        ~Return() {
            for (KZTImage* image : sample.images)
                if (image) image->Release();
        }
    } giveBack{lent};
    std::vector<void*> outputs = OutputsOf(read.streams, lent);
    SignalSyncPoint(read.syncPoint, outputs, status);
}

void Device::SignalSyncPoint(const std::shared_ptr<KZTSyncPoint>& syncPoint, std::vector<void*>& outputs,
                             kztStatus status) {
    static constexpr char kFunction[] =
        "void kiv::Device::SignalSyncPoint(const std::shared_ptr<KZTSyncPoint> &, std::vector<void *, "
        "std::allocator<void *>> &, kztStatus)";
    ScopeLog trace(kFunction);
    auto* service = static_cast<KZTSyncPointService*>(syncPoint->QueryInstance(KZTSyncPointService::CUID));
    // A sync point without the service interface cannot be signalled; that is turned into a status
    // and thrown like a failed signal.
    const kztStatus signalled = service ? service->SignalSyncPoint(status) : KZT_STATUS_HANDLE_INVALID;
    if (signalled < KZT_STATUS_NO_ERROR) ThrowStatus(Trace(kFunction, __LINE__), signalled);
    // Reads for any stream have nothing to mark, since their waiter collects the images itself.
    if (outputs.empty()) return;
    const kztStatus marked =
        m_scheduler->MarkOutputs(static_cast<int32_t>(outputs.size()), outputs.data(), status);
    if (marked < KZT_STATUS_NO_ERROR) ThrowStatus(Trace(kFunction, __LINE__), marked);
}

// Expects the device mutex to be held. Each read leaves the queue before it is signalled, so a
// failing one is not tried twice. With three reads and a failure on the second, the third is still
// completed, and the first exception is thrown at the end.
void Device::CompletePendingReads(kztStatus status) {
    std::exception_ptr failure;
    while (!m_pendingReads.empty()) {
        const PendingRead read = std::move(m_pendingReads.front());
        m_pendingReads.pop_front();
        try {
            SignalContext(read, status);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// ---- Frames, samples and messages ----------------------------------------------------------------

void Device::OnFrame(const Frame& frame) {
    ScopeLog trace("void kiv::Device::OnBufferAvailable(IZt3dBuffer *, _ZtSampleMetaData *)");
    std::lock_guard lock(m_deviceMutex);
    // Every plane a read could take is checked, whatever the frame's scope claims.
    if (!FrameFits(frame, m_streamMask)) return;
    // A frame may carry streams outside the selected set; they are dropped here, before reads are
    // matched.
    const uint32_t streams = frame.streams & m_streamMask;
    OnBufferAvailable(streams, frame.planes, frame.caps, frame.data);
}

// One unfit plane rejects the whole frame, so a read does not receive part of it. Planes of
// streams outside the set are not examined.
bool Device::FrameFits(const Frame& frame, uint32_t streams) {
    for (const FramePlane& plane : frame.planes) {
        if ((plane.streamType & streams) == 0) continue;
        const char* fault = nullptr;
        KZTImageService::PlaneInfo layout[4];
        const KZTImage::ImageInfo info{static_cast<int32_t>(plane.width), static_cast<int32_t>(plane.height),
                                       plane.pixelFormat, 0};
        const KZTCapture::Device::StreamProfile& profile = m_profileSet.profiles[SlotOf(plane.streamType)];
        // The order matters: layout[0] is read only after QueryPlaneInfo has returned 1. Sizes are
        // computed in 64 bits so that they cannot wrap. At width 640 with 2 bytes per pixel, a
        // pitch of 1280 passes and 1279 fails; with height 480 and offset 0 the frame must hold at
        // least 614400 bytes.
        if (!std::has_single_bit(plane.streamType))
            fault = "names several streams";
        else if (static_cast<int64_t>(plane.width) != profile.width ||
                 static_cast<int64_t>(plane.height) != profile.height)
            fault = "is not of its profile's size";
        else if (kzt::QueryPlaneInfo(&info, 0, layout) != 1)
            fault = "has no single-plane layout";
        else if (uint64_t{plane.width} * static_cast<uint32_t>(layout[0].bytesPerPixel) > plane.pitch)
            fault = "has rows longer than its pitch";
        else if (uint64_t{plane.offset} + uint64_t{plane.pitch} * plane.height > frame.size)
            fault = "lies outside the frame";
        if (fault) {
            TQ_LOG(tqsdk::LOG_ERROR, "frame dropped: the plane of stream %u (%ux%u, pitch %u, offset %u) %s",
                   plane.streamType, plane.width, plane.height, plane.pitch, plane.offset, fault);
            return false;
        }
    }
    return true;
}

void Device::OnBufferAvailable(uint32_t streams, const std::vector<FramePlane>& infos, const FrameCaps& caps,
                               const unsigned char* data) {
    SyncGroup group;
    // One number is drawn for the whole delivery, so images that go to different reads still share
    // a group. A single stream keeps the default group.
    if (std::popcount(streams) > 1) group = m_syncGroupCounter++;
    const int64_t timeStamp = infos.empty() ? 0 : infos.front().timeStamp;
    Deliver(
        streams,
        [&](uint32_t taken, const std::shared_ptr<ISample>& target) {
            FillSampleFromBuffer(taken, target, infos, caps, data, group);
        },
        [&](uint32_t taken) {
            TQ_LOG(tqsdk::LOG_VERBOSE, "SignalContext %d (%lld)", static_cast<int>(taken),
                   static_cast<long long>(timeStamp));
        });
}

// Takes ready-made images instead of raw planes. The streams are those whose image is not null;
// matching, buffering and signalling are the same as for frames.
void Device::OnSample(KZTCapture::Sample& sample) {
    ScopeLog trace("void kiv::Device::OnSample(KZTCapture::Sample &)");
    std::lock_guard lock(m_deviceMutex);
    uint32_t streams = 0;
    for (uint32_t b : kStreamBits)
        if (sample.images[SlotOf(b)]) streams |= b;
    SyncGroup group;
    if (std::popcount(streams) > 1) group = m_syncGroupCounter++;
    Deliver(
        streams,
        [&](uint32_t taken, const std::shared_ptr<ISample>& target) {
            FillSampleFromSample(taken, target, sample, group);
        },
        [&](uint32_t taken) {
            TQ_LOG(tqsdk::LOG_VERBOSE, "SignalContext %d (KZTCapture::Sample)", static_cast<int>(taken));
        });
}

// Expects the device mutex to be held. It first assigns each stream, then fills the chosen reads,
// then buffers what no read wants, and signals last. Signalling can throw, and by then every
// stream has been stored.
void Device::Deliver(uint32_t streams,
                     const std::function<void(uint32_t, const std::shared_ptr<ISample>&)>& fill,
                     const std::function<void(uint32_t)>& signalled) {
    // Each stream goes to the oldest read that still lacks it. A read that already holds that
    // stream (waiting for another one, which may never come) takes the newer frame only when no
    // read lacks it: otherwise it would take every frame from the reads queued behind it.
    struct Share {
        std::list<PendingRead>::iterator read;
        uint32_t taken = 0;
    };
    std::vector<Share> shares;
    uint32_t buffered = 0;
    // Example: streams 1 and 2 arrive while read A wants 1 and read B wants 2, so each gets a
    // share. If a single read wants both, it gets one share with mask 3 and is filled once.
    for (uint32_t bit : kStreamBits) {
        if ((streams & bit) == 0) continue;
        // A mask of 0 comes from ReadAnyStream and accepts every stream.
        const auto wants = [bit](const PendingRead& r) { return r.streams == 0 || (r.streams & bit) != 0; };
        auto read = std::find_if(m_pendingReads.begin(), m_pendingReads.end(), [&](const PendingRead& r) {
            return wants(r) && !r.sample->IsComplete(bit);
        });
        if (read == m_pendingReads.end()) read = std::find_if(m_pendingReads.begin(), m_pendingReads.end(), wants);
        if (read == m_pendingReads.end()) {
            buffered |= bit;
            continue;
        }
        const auto share = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.read == read; });
        if (share != shares.end())
            share->taken |= bit;
        else
            shares.push_back({read, bit});
    }
    for (const Share& share : shares) {
        TQ_LOG(tqsdk::LOG_VERBOSE, "Found a pending read match (%d / %d) - signalling the context",
               static_cast<int>(share.taken), static_cast<int>(streams));
        // The read's streams this delivery does not carry go with its share: a fill that pairs
        // them from frames it holds (strong synchronisation) makes them; any other fill has none.
        const uint32_t lacking = share.read->streams & ~streams;
        // If a read wants mask 5 and this delivery carries stream 1, the fill is called with 5. A
        // read for any stream lacks nothing, since its mask is 0.
        fill(share.taken | lacking, share.read->sample);
    }
    if (buffered != 0) {
        TQ_LOG(tqsdk::LOG_VERBOSE, "No pending read match found - buffering the sample");
        // A newer image replaces the buffered one of the same stream. The other streams are not
        // removed, so two streams that arrive separately can together answer a later read.
        if (m_bufferedSample) m_bufferedSample->RemoveStreams(buffered);
        m_bufferedSample = m_sampleFactory.GetSample(m_streamMask, m_profileSet, m_bufferedSample);
        fill(buffered, m_bufferedSample);
    }
    for (const Share& share : shares) {
        // A read for any stream is complete with what it has just taken. A read of mask 3 that has
        // only stream 1 stays in the queue.
        const uint32_t wanted = share.read->streams == 0 ? share.taken : share.read->streams;
        if (!share.read->sample->IsComplete(wanted)) continue;
        // Copied because erasing the entry ends the iterator. Iterators in the other shares stay
        // valid, as std::list keeps them when a different element is erased. The read is out of
        // the queue before it is signalled, so a throw cannot leave it there.
        const PendingRead read = *share.read;
        m_pendingReads.erase(share.read);
        SignalContext(read, KZT_STATUS_NO_ERROR);
        signalled(share.taken);
    }
}

// The mirror mode is read for each fill, so a change takes effect with the next frame. Depth
// images also get the device's projection attached; the device still owns it.
void Device::FillSampleFromBuffer(uint32_t streams, const std::shared_ptr<ISample>& target,
                                  const std::vector<FramePlane>& infos, const FrameCaps& caps,
                                  const unsigned char* data, SyncGroup group) {
    target->ImportData(streams, infos, caps, data, m_mirrorMode.load(), group);
    if ((streams & KZTCapture::STREAM_TYPE_DEPTH) && m_projection)
        target->AttachSerializable(KZTCapture::STREAM_TYPE_DEPTH, static_cast<int32_t>(kMetaProjection),
                                   m_projection.get());
}

// The images are imported without a mirror mode, unlike raw planes. Depth gets the same projection
// as in FillSampleFromBuffer.
void Device::FillSampleFromSample(uint32_t streams, const std::shared_ptr<ISample>& target,
                                  KZTCapture::Sample& sample, SyncGroup group) {
    target->ImportSample(streams, sample, group);
    if ((streams & KZTCapture::STREAM_TYPE_DEPTH) && m_projection)
        target->AttachSerializable(KZTCapture::STREAM_TYPE_DEPTH, static_cast<int32_t>(kMetaProjection),
                                   m_projection.get());
}

void Device::OnServiceMessage(int32_t flag) {
    ScopeLog trace("void kiv::Device::OnServiceMessage(_Zt3dBufferFlag)");
    std::lock_guard lock(m_deviceMutex);
    // Any flag without a case of its own ends the stream with this status.
    kztStatus status = KZT_STATUS_EXEC_ABORTED;
    switch (flag) {
        case kMessageDeviceLost:
            status = KZT_STATUS_DEVICE_LOST;
            break;
        case kMessageDeviceBusy:
            status = KZT_STATUS_DEVICE_BUSY;
            break;
        case kMessageDataInfoChanged:
            status = KZT_STATUS_STREAM_CONFIG_CHANGED;
            break;
        // A changed profile list is not a failure: it returns before an error is recorded, and the
        // running stream and queued reads go on.
        case kMessageProfilesListUpdate:
            ReadProfiles();
            return;
        default:
            break;
    }
    // Recorded before the queue is emptied, and under the same lock, so no new read can slip in
    // and wait on a stream that has ended.
    m_errorStatus = status;
    // The camera's modes or calibration may have changed under the record.
    if (m_projection) m_projection->Forget();
    CompletePendingReads(status);
}

// ---- Properties and projection -------------------------------------------------------------------

kztStatus Device::QueryPropertyInfo(Property property, PropertyInfo* info) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::Device::QueryPropertyInfo(KZTCapture::Device::Property, "
            "KZTCapture::Device::PropertyInfo *)");
        if (!info) return KZT_STATUS_HANDLE_INVALID;
        // Fields that nobody fills below read as zero, except for the three set on the next line.
        std::memset(info, 0, sizeof *info);
        info->minimum = info->maximum = info->defaultValue = 32767.0f;
        // These two are switches held in this object, so the capture device is not asked about
        // them. Mirroring is on by default and profile changes are off.
        if (property == PROPERTY_DEVICE_MIRROR || property == PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE) {
            info->minimum = 0;
            info->maximum = 1;
            info->step = 1;
            info->defaultValue = property == PROPERTY_DEVICE_MIRROR ? 1 : 0;
            info->automatic = 0;
        } else {
            PropertyInfoOf(*m_captureDevice, property, info);
        }
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus Device::QueryProperty(Property property, float* value) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Device::QueryProperty(KZTCapture::Device::Property, float *)");
        if (!value) return KZT_STATUS_HANDLE_INVALID;
        *value = 32767.0f;
        switch (property) {
            case PROPERTY_DEPTH_LOW_CONFIDENCE_VALUE:
                *value = 0;
                break;
            case PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE:
                *value = m_allowProfileChange.load() ? 1.0f : 0.0f;
                break;
            case PROPERTY_DEVICE_MIRROR:
                *value = static_cast<float>(m_mirrorMode.load());
                break;
            // The projection has to exist before the metadata, which is built on a reference to
            // it. Both are made on the first query and kept, and CreateProjection relies on this
            // path to obtain the id.
            case PROPERTY_PROJECTION_SERIALIZABLE: {
                std::lock_guard lock(m_deviceMutex);
                EnsureProjection();
                if (!m_attachedMetadata)
                    m_attachedMetadata = std::make_unique<AttachedMetadata>(m_session, *m_projection);
                *value = static_cast<float>(m_attachedMetadata->GetProjectionUID());
                break;
            }
            // Everything not held by this object is read from the capture device.
            default:
                *value = PropertyOf(*m_captureDevice, property);
                break;
        }
        return KZT_STATUS_NO_ERROR;
    });
}

// Checks the pointer before entering SafeExecuteEx, so a null is logged and refused without the
// capture device being asked.
kztStatus Device::QueryPropertyAuto(Property property, int32_t* automatic) {
    static constexpr char kFunction[] =
        "virtual kztStatus kiv::Device::QueryPropertyAuto(KZTCapture::Device::Property, int *)";
    if (!automatic) {
        KZTLoggingService* logger = tqsdk::ModuleLogger();
        if (logger->IsLevelEnabled(tqsdk::LOG_ERROR))
            logger->LogWide(tqsdk::LOG_ERROR, u"failed on ifauto", "Device.Properties", 94, kFunction);
        return KZT_STATUS_HANDLE_INVALID;
    }
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(kFunction);
        *automatic = PropertyAutoOf(*m_captureDevice, property).first ? 1 : 0;
        return KZT_STATUS_NO_ERROR;
    });
}

// The capture device takes the flag and a value in one call, so the current value is read first
// and sent along. If that read fails, nothing is set.
kztStatus Device::SetPropertyAuto(Property property, int32_t automatic) {
    const kztStatus status = SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Device::SetPropertyAuto(KZTCapture::Device::Property, int)");
        const float value = PropertyOf(*m_captureDevice, property);
        SetBackEndPropertyAuto(*m_captureDevice, property, automatic, value);
        return KZT_STATUS_NO_ERROR;
    });
    // Recorded on success only; positive statuses count as success.
    if (status >= KZT_STATUS_NO_ERROR) RecordPropertyAuto(property, automatic);
    return status;
}

kztStatus Device::SetProperty(Property property, float value) {
    const kztStatus status = SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::Device::SetProperty(KZTCapture::Device::Property, float)");
        if (property == PROPERTY_DEVICE_MIRROR) {
            const int32_t mode = value != 0.0f ? 1 : 0;  // NaN too
            // Stored before the lock is taken. An object created under the lock either reads the
            // new mode or exists by the time the lines below run and is updated there, so none is
            // left with the old mode.
            m_mirrorMode = mode;
            std::lock_guard lock(m_deviceMutex);
            if (m_projection) m_projection->SetMirror(mode);
            if (m_platformCamera) m_platformCamera->SetMirrorMode(mode);
            // The serialized copy holds the projection's state, so it is written again and its
            // status becomes the result. The metadata is made after the projection, so the pointer
            // is not null here.
            if (m_attachedMetadata) return m_attachedMetadata->UpdateSerializedBuffer(m_projection.get());
        } else if (property == PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE) {
            const bool allow = value != 0.0f;
            // The exchange stores the new value before ReadProfiles loads it, and returns the old
            // one, so the list is fetched again only on a real change.
            if (m_allowProfileChange.exchange(allow) != allow) ReadProfiles();
        } else {
            SetBackEndProperty(*m_captureDevice, property, value);
        }
        return KZT_STATUS_NO_ERROR;
    });
    if (status >= KZT_STATUS_NO_ERROR) RecordPropertyValue(property, value);
    return status;
}

// Expects the device mutex to be held. Once made, the projection is kept, because the attached
// metadata and filled samples refer to it.
void Device::EnsureProjection() {
    if (!m_projection) m_projection = CreateQueriableProjection();
}

// Needs an existing projection. A failed fetch is logged and does not fail the start of the
// stream.
void Device::RefreshProjection() {
    try {
        m_projection->Refresh();
    } catch (const std::exception& e) {
        // The first depth frame asks again.
        m_projection->Forget();
        TQ_LOG(tqsdk::LOG_WARN, "the projection record was not fetched: %s", e.what());
    }
}

// Holds the capture device weakly, because this projection lives on after Disconnect has dropped
// the device.
Device::ProjectionPtr Device::CreateQueriableProjection() {
    return ProjectionPtr(new hx7::HX7QueriableProjection(
        [device = std::weak_ptr<CaptureDeviceBase>(m_captureDevice)] { return ProjectionData(device); },
        kHX7C, m_mirrorMode.load() != 0, true));
}

// Gives the application a projection of its own, built from the serialized form of the device's
// one: the property query yields an id, and the metadata store creates an object from it. Any
// failure is thrown inside SafeExecute and comes out as null.
KZTProjection* Device::CreateProjection() {
    return SafeExecute<KZTProjection*, nullptr>([&]() -> KZTProjection* {
        static constexpr char kFunction[] = "lambda []()->KZTProjection *::operator()()->KZTProjection *";
        ScopeLog trace("virtual KZTProjection *kiv::Device::CreateProjection()");
        float value = 0;
        const kztStatus queried = QueryProperty(PROPERTY_PROJECTION_SERIALIZABLE, &value);
        if (queried < KZT_STATUS_NO_ERROR) ThrowStatus(Trace(kFunction, 633), queried);
        auto* metadata = static_cast<KZTMetadata*>(m_session.QueryInstance(KZTMetadata::CUID));
        if (!metadata) ThrowStatus(Trace(kFunction, 638), KZT_STATUS_INIT_FAILED);
        // The id travels as a float: only a whole number in the store's range names it.
        if (!std::isfinite(value) || value < 1.0f || value > 16777216.0f)
            ThrowStatus(Trace(kFunction, 640), KZT_STATUS_PARAM_UNSUPPORTED);
        // A float holds every whole number up to 16777216 exactly; 16777217 would already be
        // rounded to its neighbour and name another entry.
        const auto id = static_cast<uint32_t>(std::lround(value));
        void* made = nullptr;
        const kztStatus created = metadata->CreateSerializable(id, KZTProjection::CUID, &made);
        if (created < KZT_STATUS_NO_ERROR) ThrowStatus(Trace(kFunction, 644), created);
        return static_cast<KZTProjection*>(made);
    });
}

}  // namespace kiv
