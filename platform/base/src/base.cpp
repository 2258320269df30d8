// Anchor so the library always has one translation unit.
