// Class 4 of the projection primitives.
#define ZPK_CLASS 4
#include "ProjRows.inc"
#include "ProjFills.inc"
