// Class 7: the channel reorders.
#define ZPK_CLASS 7
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
