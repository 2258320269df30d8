// Class 4: the transposes.
#define ZPK_CLASS 4
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
