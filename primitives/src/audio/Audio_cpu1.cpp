// Class 1 of the resampler and the sample conversions.
#define ZPK_CLASS 1
#include "audio/AudioCommon.inc"
