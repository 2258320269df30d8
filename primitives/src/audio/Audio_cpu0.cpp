// Class 0 of the resampler and the sample conversions.
#define ZPK_CLASS 0
#include "audio/AudioCommon.inc"
