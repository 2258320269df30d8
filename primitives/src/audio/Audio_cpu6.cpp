// Class 6 of the resampler and the sample conversions.
#define ZPK_CLASS 6
#include "audio/AudioCommon.inc"
