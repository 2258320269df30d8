#pragma once
// The library-wide list of attached camera modules. Each module shows itself as three capture
// sources (depth, left/right, Third); an entry's position in the list is the device index that
// HXDevice opens. Serial numbers are read from each module's flash.
//
// Threads: any. `mutex` guards the list, the sources' links and the held cameras, for the whole of
// each operation, serial reads included: a service rescans on its own thread while clients open
// cameras on theirs. A camera this process holds open keeps its serial number across a rescan and
// gets no flash command from it, which would interleave with its holder's exchanges.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HXDeviceMgr : public std::enable_shared_from_this<HXDeviceMgr> {
  public:
    struct Entry {
        uint16_t cameraNumber;  // position among the sources of its stream kind
        uint16_t streamKind;    // 0 depth, 1 left/right, 2 Third
        uint32_t serialNumber;  // 0 until read, all ones when the camera was busy
    };
    static_assert(sizeof(Entry) == 8);

    static constexpr int kSerialReadRetries = 30;

    // The process-wide list.
    static HXDeviceMgr& instance();

    int getCameraCount();
    int getNumberOfCameras() { return getCameraCount(); }
    int getSerialNumber(int index);
    int getCameraSerialNumber(int index) { return getSerialNumber(index); }
    bool findStreams(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex);
    void rescan();

    // A camera opened by this process: until the hold goes, a rescan gives it the serial number it
    // was opened with and sends it nothing. Keeps the list alive.
    class Hold {
      public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        friend class HXDeviceMgr;
        Hold(std::shared_ptr<HXDeviceMgr> manager, std::string link);
        std::shared_ptr<HXDeviceMgr> manager;
        std::string link;
    };
    // findStreams; when it finds the camera's left/right source, also a hold on that camera.
    std::unique_ptr<Hold> holdStreams(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex);

    // Clears and refills the list from the capture sources present.
    void enumerateCaptureSources();
    std::vector<Entry> entries() const;

  private:
    struct Held {
        uint32_t serialNumber;
        int holds;
    };

    // These run with `mutex` held.
    // `keepSerials`: entries of a source listed before keep the serial number read for it.
    void enumerateLocked(bool awaitCamera, bool keepSerials = false);
    // Lists the cameras when none are listed (waiting for one with `awaitCamera`) and reads their
    // serial numbers.
    void prepare(bool awaitCamera);
    bool findStreamsLocked(int serialNumber, int& zIndex, int& lrIndex, int& thirdIndex);
    void readSerialNumbers();
    bool readSerialPass();
    void release(const std::string& link);

    mutable std::mutex mutex;
    std::vector<Entry> list;           // GUARDED_BY(mutex)
    std::vector<std::string> links;    // GUARDED_BY(mutex); each entry's source link
    std::map<std::string, Held> held;  // GUARDED_BY(mutex); by left/right source link
};
