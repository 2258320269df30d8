// Class 6 of the projection primitives.
#define ZPK_CLASS 6
#include "ProjRows.inc"
#include "ProjFills.inc"
