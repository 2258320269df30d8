// Class 7 of the projection primitives: only the colour fills and the plane copy (every other
// primitive runs its class-6 variant).
#define ZPK_CLASS 7
#include "ProjFills.inc"
