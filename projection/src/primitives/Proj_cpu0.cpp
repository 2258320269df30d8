// Class 0 of the projection primitives.
#define ZPK_CLASS 0
#include "ProjRows.inc"
#include "ProjFills.inc"
