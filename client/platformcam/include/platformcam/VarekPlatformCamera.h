#pragma once
// The platform camera of the enhanced mode: stream profiles fixed to the resolutions the service
// reports for it, a preview and a record stream running side by side.

#include "platformcam/MediaFoundationCameraBase.h"

class VarekPlatformCamera : public MediaFoundationCameraBase {
public:
    struct ProfileEntry {
        StreamProfile profile;
        int32_t stream;  // 0 preview, 1 record, 2 photo
    };

    VarekPlatformCamera(KZTSession* session, KZTPlatformCamera* platformCamera,
                        std::shared_ptr<BaseWinEventsNotifier> notifier = nullptr);
    // For tests: another detector than the process's.
    VarekPlatformCamera(std::shared_ptr<CameraDetector> detector, KZTSession* session,
                        KZTPlatformCamera* platformCamera, std::shared_ptr<BaseWinEventsNotifier> notifier = nullptr);
    ~VarekPlatformCamera() override;

    kztStatus QueryProfileNum(int32_t counts[2]) override;
    kztStatus SetStreamProfile(const StreamProfile& profile) override;
    kztStatus QueryStreamProfile(int32_t index, StreamProfile* profile) override;
    kztStatus QueryPhotoProfile(int32_t index, StreamProfile* profile) override;
    kztStatus StartStreaming(Handler* handler) override;
    kztStatus StopStreaming() override;
    kztStatus TakePhoto(const StreamProfile& profile, Handler* handler) override;
    void OnPreviewSample(IMFSample* sample) override;
    void OnRecordSample(IMFSample* sample) override;
    void RestoreDeviceSettings() override;

private:
    void BuildProfiles();

    std::vector<ProfileEntry> m_streamProfiles;
    std::vector<ProfileEntry> m_photoProfiles;
    int32_t m_selectedProfile = -1;
    int32_t m_focus = 0;
};
