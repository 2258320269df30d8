// Class 2: the transposes.
#define ZPK_CLASS 2
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
