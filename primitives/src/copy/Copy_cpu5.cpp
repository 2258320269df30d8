// Class 5: 2D and 1D copy choosers with streaming, backward, narrow and alias-safe kernels.
#define ZPK_CLASS 5
#include "copy/CopyCommon.inc"
#include "copy/Bytes47.inc"
#include "copy/RowKernels.inc"
#include "copy/Class57.inc"
