#pragma once
// The process-wide frame-buffer allocator: four buffer callbacks and a client context, forwarded
// to by every frame set. It allocates nothing itself. In heap mode the callbacks are those of the
// heap pool (one block on the library's heap); in client mode the client's own functions.
//
// Threads: no lock. The mode is one atomic word; callbacks and context are replaced without
// synchronisation, so a caller replaces them only while no capture of the process runs through
// them. Frame sets do not run through them: each takes its own copy at construction (see
// HXBufferCallbacks), so a later setMode/setHeapPooledMode never reaches a running capture.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "hxapi/HXTypes.h"

enum HXAllocationMode : int32_t {
  eUnknown = -1,
  eHeapNoPool = 0,
  eHeapPooled = 1,
  eClientNoPool = 2,
  eClientPooled = 3,
  eModeCount = 4,
};

// The heap pool: one block of the last size asked for. Each instance is its own pool.
class HXPooledBuffer {
 public:
  // Replaces the block by a new one of `size` bytes (the old one is freed); throws std::bad_alloc.
  bool createPool(int32_t size, void* context);
  // The one block's address, null before the first createPool.
  bool getBuffer(void** slot, void* context);
  bool releaseBuffer(void* block, void* context);
  bool destroyPool(int32_t size, void* context);

  int32_t size() const { return blockSize; }

 private:
  std::shared_ptr<unsigned char[]> block;
  int32_t blockSize = 0;
};

// The process-wide heap pool installed by setHeapPooledMode.
HXPooledBuffer& pooledBuffer();

// A set of the four callbacks, their context and the mode they belong to: what one capture runs on.
struct HXBufferCallbacks {
  std::function<bool(void**, void*)> getBuffer;
  std::function<bool(void*, void*)> releaseBuffer;
  std::function<bool(int32_t, void*)> createPool;
  std::function<bool(int32_t, void*)> destroyPool;
  void* context = nullptr;
  HXAllocationMode mode = eHeapNoPool;

  bool isPooled() const { return mode == eHeapPooled || mode == eClientPooled; }
  // Each false, calling nothing, for an empty callback or once the allocator was destroyed.
  bool requestCreatePool(int32_t size) const;
  bool requestGetBuffer(void** slot) const;
  bool requestReleaseBuffer(void* block) const;
  bool requestDestroyPool(int32_t size) const;
};

class HXMemoryAllocator {
 public:
  // Constructed on first use; lives until the library is unloaded.
  static HXMemoryAllocator& instance();
  // True once the instance has been destroyed (library unload).
  static bool destroyed();

  HXMemoryAllocator();
  ~HXMemoryAllocator();
  HXMemoryAllocator(const HXMemoryAllocator&) = delete;
  HXMemoryAllocator& operator=(const HXMemoryAllocator&) = delete;

  // Mode to eHeapPooled; callbacks and context stay.
  void setDefaultMode();
  // Installs the process-wide heap pool's operations, then mode eHeapPooled; context stays.
  void setHeapPooledMode();
  // Installs the client's functions (a null one gives an empty callback) and context, then mode
  // eClientPooled. Checks nothing: its caller does.
  void setMode(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer, HXReleaseBufferFunction releaseBuffer,
               HXDestroyPoolFunction destroyPool, void* context);

  bool isHeapPooled() const { return mode.load() == eHeapPooled; }
  bool isClientPooled() const { return mode.load() == eClientPooled; }
  HXAllocationMode getMode() const { return static_cast<HXAllocationMode>(mode.load()); }
  // The text of the current mode; "eUnknown" for a value outside the table.
  const std::string& getModeName() const;
  void* context() const { return clientContext.get(); }

  // Forwarded to the installed callbacks: false, calling nothing, after the instance was destroyed
  // or for an empty callback; else the callback's result.
  bool createPool(int32_t size, void* context);
  bool getBuffer(void** slot, void* context);
  bool releaseBuffer(void* block, void* context);
  bool destroyPool(int32_t size, void* context);

  // The callbacks, context and mode as they stand, for one capture to keep. In eHeapPooled the copy
  // runs on a heap pool of its own, so two captures never share (and overwrite) one heap block.
  HXBufferCallbacks takeCallbacks() const;

  // Tests only: sets the raw mode word.
  void setModeValueForTest(int32_t value) { mode.store(value); }

 private:
  std::function<bool(void**, void*)> getBufferCallback;
  std::function<bool(void*, void*)> releaseBufferCallback;
  std::function<bool(int32_t, void*)> createPoolCallback;
  std::function<bool(int32_t, void*)> destroyPoolCallback;
  std::atomic<int32_t> mode;
  std::shared_ptr<void> clientContext;
  std::map<int32_t, std::string> modeNames;
};
