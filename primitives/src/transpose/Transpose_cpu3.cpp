// Class 3: the transposes.
#define ZPK_CLASS 3
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
