// Class 2 of the projection primitives.
#define ZPK_CLASS 2
#include "ProjRows.inc"
#include "ProjFills.inc"
