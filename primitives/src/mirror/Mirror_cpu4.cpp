// Class 4: the mirrors of every layout.
#define ZPK_CLASS 4
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
