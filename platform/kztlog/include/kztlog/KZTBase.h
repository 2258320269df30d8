#pragma once
// The root of every SDK interface: slot 0 QueryInstance, slot 1 Release. Shared by the logging
// library and the SDK core, whose objects and modules all speak it.

#include <cstdint>

class KZTBase {
public:
    // The face implementing interface `cuid` (0: the object's first face), or null. Not counted.
    virtual void* QueryInstance(uint32_t cuid) = 0;
    // Gives up the caller's hold on the object.
    virtual void Release() = 0;

protected:
    ~KZTBase() = default;
};
