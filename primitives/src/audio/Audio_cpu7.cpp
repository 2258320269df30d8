// Class 7 of the resampler and the sample conversions.
#define ZPK_CLASS 7
#include "audio/AudioCommon.inc"
