// Class 1: the transposes.
#define ZPK_CLASS 1
#include "copy/CopyCommon.inc"
#include "transpose/TransposeCommon.inc"
