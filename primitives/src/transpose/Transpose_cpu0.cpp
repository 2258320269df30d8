// Class 0: the transposes.
#define ZPK_CLASS 0
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
