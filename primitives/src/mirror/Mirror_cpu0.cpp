// Class 0: the mirrors of every layout.
#define ZPK_CLASS 0
#include "copy/CopyCommon.inc"
#include "mirror/MirrorCommon.inc"
