// Class 6: the transposes.
#define ZPK_CLASS 6
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
