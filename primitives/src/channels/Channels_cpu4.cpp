// Class 4: the channel reorders.
#define ZPK_CLASS 4
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
