// Class 1: the mirrors of every layout.
#define ZPK_CLASS 1
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
