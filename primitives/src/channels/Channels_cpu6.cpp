// Class 6: the channel reorders.
#define ZPK_CLASS 6
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
