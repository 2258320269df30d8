// Class 5 of the resampler and the sample conversions.
#define ZPK_CLASS 5
#include "audio/AudioCommon.inc"
