#pragma once
// The camera information report: the attached cameras with their identity, firmware and module
// facts, calibration date, emitter and lens types, baselines and platform-camera facts. Uses the
// camera module library through its exported functions and interfaces only.

#include <cstdint>
#include <ostream>
#include <string>

// Seconds since 1970-01-01 00:00 UTC as "YYYY-MM-DD hh:mm:ss.hh UTC"; empty when the time has no
// calendar date (not a number, or beyond what a 64-bit time holds).
std::string FormatCalibrationTime(double seconds);

// Each appends the name of a type number to `out` and returns `out`.
std::ostream& LensTypeName(std::ostream& out, int32_t type);
std::ostream& LensCoatingTypeName(std::ostream& out, int32_t type);
std::ostream& EmitterTypeName(std::ostream& out, int32_t type);

// Prints the report on standard output; 0 after the last camera, 1 after a failed library call
// (reported on standard error, then one character is read from standard input) or after the last
// camera when one of them could not be opened as the camera listed at its index: no readable
// module information, a serial number listed twice or another camera opened in its place (a
// line of its own, nothing more).
int ReadCameraInfoMain();
