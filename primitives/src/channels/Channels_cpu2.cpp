// Class 2: the channel reorders.
#define ZPK_CLASS 2
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
