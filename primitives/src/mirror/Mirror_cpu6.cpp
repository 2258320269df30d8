// Class 6: the mirrors of every layout.
#define ZPK_CLASS 6
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
