// Class 7: the mirrors of every layout.
#define ZPK_CLASS 7
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
