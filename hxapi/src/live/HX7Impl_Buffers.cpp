// Client frame-buffer callbacks.

#include "live/HX7Impl.h"

void HX7Impl::setClientBufferCallbacks(HXCreatePoolFunction /*createPool*/, HXGetBufferFunction /*getBuffer*/,
                                       HXReleaseBufferFunction /*releaseBuffer*/,
                                       HXDestroyPoolFunction /*destroyPool*/, void* /*context*/) {
    notBuilt("setClientBufferCallbacks");
}
