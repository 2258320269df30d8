// Class 7: the transposes.
#define ZPK_CLASS 7
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
