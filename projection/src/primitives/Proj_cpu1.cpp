// Class 1 of the projection primitives.
#define ZPK_CLASS 1
#include "ProjRows.inc"
#include "ProjFills.inc"
