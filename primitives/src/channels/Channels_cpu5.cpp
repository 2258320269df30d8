// Class 5: the channel reorders.
#define ZPK_CLASS 5
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
