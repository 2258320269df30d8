// Class 5: the mirrors of every layout.
#define ZPK_CLASS 5
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
