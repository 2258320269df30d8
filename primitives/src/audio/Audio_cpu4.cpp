// Class 4 of the resampler and the sample conversions.
#define ZPK_CLASS 4
#include "audio/AudioCommon.inc"
