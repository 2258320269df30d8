// Class 5: the transposes.
#define ZPK_CLASS 5
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
