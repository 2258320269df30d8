// Class 3 of the projection primitives.
#define ZPK_CLASS 3
#include "ProjRows.inc"
#include "ProjFills.inc"
