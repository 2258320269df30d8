// Class 3: the channel reorders.
#define ZPK_CLASS 3
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
