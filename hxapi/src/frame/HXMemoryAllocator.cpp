/*
 * Supplies the memory block that a capture lays its images in, through four replaceable callbacks
 * that create a pool, get its block, give it back and destroy the pool. The allocator holds the
 * installed callbacks, context and mode; takeCallbacks turns them into a copy for one capture,
 * which then calls the request functions on that copy. In heap mode the copy gets a new pool
 * instead of the installed callbacks. Once the shared allocator is destroyed, one flag makes
 * forwarding methods and request functions alike return false.
 */
#include "frame/HXMemoryAllocator.h"

#include <new>

namespace {
// Kept outside the class so that it can still be read after the allocator's own members are gone.
std::atomic<bool> instanceDestroyed{false};
}  // namespace

bool HXPooledBuffer::createPool(int32_t size, void* /*context*/) {
  blockSize = size;
  // A negative size asks for nothing usable; keep an empty array rather than wrap around.
  block.reset(new unsigned char[size > 0 ? static_cast<std::size_t>(size) : 0]);
  // new throws on failure instead of giving null, and an array of length 0 still has an address,
  // so this is true whenever it is reached.
  return block != nullptr;
}

// The result is true even before createPool, with null written to the slot, so a caller has to
// look at the pointer as well.
bool HXPooledBuffer::getBuffer(void** slot, void* /*context*/) {
  if (slot != nullptr) {
    *slot = block.get();
  }
  return true;
}

// Nothing is freed here: the next getBuffer gives the same address again.
bool HXPooledBuffer::releaseBuffer(void* /*block*/, void* /*context*/) { return true; }

// The memory stays until the next createPool or the end of the pool object.
bool HXPooledBuffer::destroyPool(int32_t /*size*/, void* /*context*/) { return true; }

HXPooledBuffer& pooledBuffer() {
  static HXPooledBuffer pool;
  return pool;
}

HXMemoryAllocator& HXMemoryAllocator::instance() {
  static HXMemoryAllocator allocator;
  return allocator;
}

bool HXMemoryAllocator::destroyed() { return instanceDestroyed.load(); }

HXMemoryAllocator::HXMemoryAllocator()
    : mode(eHeapNoPool),
      modeNames{{eUnknown, "eUnknown"},
                {eHeapNoPool, "eHeapNoPool"},
                {eHeapPooled, "eHeapPooled"},
                {eClientNoPool, "eClientNoPool"},
                {eClientPooled, "eClientPooled"},
                {eModeCount, "eModeCount-INVALID"}} {
  setDefaultMode();
}

HXMemoryAllocator::~HXMemoryAllocator() {
  // Only the shared instance raises the flag; a separately constructed allocator can go away
  // without shutting off the others.
  if (this == &instance()) {
    instanceDestroyed.store(true);
  }
}

// Changes the mode word only. A newly constructed allocator therefore has no callbacks and its own
// createPool returns false, yet takeCallbacks works, because heap mode builds a pool there.
void HXMemoryAllocator::setDefaultMode() { mode.exchange(eHeapPooled); }

void HXMemoryAllocator::setHeapPooledMode() {
  HXPooledBuffer& pool = pooledBuffer();
  getBufferCallback = [&pool](void** slot, void* context) { return pool.getBuffer(slot, context); };
  releaseBufferCallback = [&pool](void* block, void* context) { return pool.releaseBuffer(block, context); };
  createPoolCallback = [&pool](int32_t size, void* context) { return pool.createPool(size, context); };
  destroyPoolCallback = [&pool](int32_t size, void* context) { return pool.destroyPool(size, context); };
  mode.exchange(eHeapPooled);
}

void HXMemoryAllocator::setMode(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                void* context) {
  createPoolCallback = createPool ? std::function<bool(int32_t, void*)>(createPool) : nullptr;
  getBufferCallback = getBuffer ? std::function<bool(void**, void*)>(getBuffer) : nullptr;
  releaseBufferCallback = releaseBuffer ? std::function<bool(void*, void*)>(releaseBuffer) : nullptr;
  destroyPoolCallback = destroyPool ? std::function<bool(int32_t, void*)>(destroyPool) : nullptr;
  // The client owns what the context points to.
  clientContext = std::shared_ptr<void>(context, [](void*) {});
  mode.exchange(eClientPooled);
}

const std::string& HXMemoryAllocator::getModeName() const {
  // Value 4 is in the table and gives eModeCount-INVALID; 7 is not and falls back to eUnknown.
  const auto found = modeNames.find(mode.load());
  return found != modeNames.end() ? found->second : modeNames.at(eUnknown);
}

bool HXMemoryAllocator::createPool(int32_t size, void* context) {
  if (destroyed() || !createPoolCallback) return false;
  return createPoolCallback(size, context);
}

bool HXMemoryAllocator::getBuffer(void** slot, void* context) {
  if (destroyed() || !getBufferCallback) return false;
  return getBufferCallback(slot, context);
}

bool HXMemoryAllocator::releaseBuffer(void* block, void* context) {
  if (destroyed() || !releaseBufferCallback) return false;
  return releaseBufferCallback(block, context);
}

bool HXMemoryAllocator::destroyPool(int32_t size, void* context) {
  if (destroyed() || !destroyPoolCallback) return false;
  return destroyPoolCallback(size, context);
}

HXBufferCallbacks HXMemoryAllocator::takeCallbacks() const {
  HXBufferCallbacks callbacks;
  callbacks.mode = getMode();
  callbacks.context = context();
  if (callbacks.mode == eHeapPooled) {
    // A pool of this capture's own: the same one-block behaviour, never shared with another capture.
    auto pool = std::make_shared<HXPooledBuffer>();
    // The four lambdas share ownership, so the pool and its block live until the last copy of
    // these callbacks is gone.
    callbacks.getBuffer = [pool](void** slot, void* c) { return pool->getBuffer(slot, c); };
    callbacks.releaseBuffer = [pool](void* block, void* c) { return pool->releaseBuffer(block, c); };
    callbacks.createPool = [pool](int32_t size, void* c) { return pool->createPool(size, c); };
    callbacks.destroyPool = [pool](int32_t size, void* c) { return pool->destroyPool(size, c); };
    return callbacks;
  }
  // The other modes copy what is installed, empty callbacks included.
  callbacks.getBuffer = getBufferCallback;
  callbacks.releaseBuffer = releaseBufferCallback;
  callbacks.createPool = createPoolCallback;
  callbacks.destroyPool = destroyPoolCallback;
  return callbacks;
}

bool HXBufferCallbacks::requestCreatePool(int32_t size) const {
  return !HXMemoryAllocator::destroyed() && createPool && createPool(size, context);
}

bool HXBufferCallbacks::requestGetBuffer(void** slot) const {
  return !HXMemoryAllocator::destroyed() && getBuffer && getBuffer(slot, context);
}

bool HXBufferCallbacks::requestReleaseBuffer(void* block) const {
  return !HXMemoryAllocator::destroyed() && releaseBuffer && releaseBuffer(block, context);
}

bool HXBufferCallbacks::requestDestroyPool(int32_t size) const {
  return !HXMemoryAllocator::destroyed() && destroyPool && destroyPool(size, context);
}
