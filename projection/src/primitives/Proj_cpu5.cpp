// Class 5 of the projection primitives.
#define ZPK_CLASS 5
#include "ProjRows.inc"
#include "ProjFills.inc"
