// Class 3: the mirrors of every layout.
#define ZPK_CLASS 3
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
