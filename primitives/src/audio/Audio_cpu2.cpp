// Class 2 of the resampler and the sample conversions.
#define ZPK_CLASS 2
#include "audio/AudioCommon.inc"
