// Class 3 of the resampler and the sample conversions.
#define ZPK_CLASS 3
#include "audio/AudioCommon.inc"
