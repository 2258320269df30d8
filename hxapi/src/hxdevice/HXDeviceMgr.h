#pragma once
// The library-wide list of attached camera modules. Each module shows itself as three capture
// sources (depth, left/right, Third); an entry's position in the list is the device index that
// HXDevice opens. Serial numbers are read from each module's flash.
//
// Threads: no lock; callers use the list from one thread at a time (the camera object opens
// cameras under its own serialisation).

#include <cstdint>
#include <memory>
#include <vector>

class HXDeviceMgr {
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

    // Clears and refills the list from the capture sources present.
    void enumerateCaptureSources();
    const std::vector<Entry>& entries() const { return list; }

  private:
    void prepare();
    void readSerialNumbers();
    bool readSerialPass();

    std::vector<Entry> list;
};
