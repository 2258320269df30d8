// Class 0: the channel reorders.
#define ZPK_CLASS 0
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
