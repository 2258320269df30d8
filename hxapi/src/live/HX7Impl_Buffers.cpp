// Client frame-buffer callbacks: accepted only when probed and not capturing, with all five set.

#include "live/CaptureControl.h"
#include "live/HX7Impl.h"

void HX7Impl::setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                       HXReleaseBufferFunction releaseBuffer, HXDestroyPoolFunction destroyPool,
                                       void* context) {
    installClientBufferCallbacks(*this, createPool, getBuffer, releaseBuffer, destroyPool, context);
}
