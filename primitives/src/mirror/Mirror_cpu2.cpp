// Class 2: the mirrors of every layout.
#define ZPK_CLASS 2
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
