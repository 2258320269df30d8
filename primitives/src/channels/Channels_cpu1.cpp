// Class 1: the channel reorders.
#define ZPK_CLASS 1
#include "copy/CopyCommon.inc"
#include "channels/ChannelCommon.inc"
