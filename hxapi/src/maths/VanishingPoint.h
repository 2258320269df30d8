#pragma once
// Vanishing point search: the direction in which a set of labelled image lines meet, found by a
// coarse-to-fine grid over the unit disc (mapped onto the upper unit hemisphere), with the remaining
// misfit as its cost. A search keeps statistics of its first full pass between cost evaluations; the
// state is per thread, so one search at a time per thread.

struct Point2D {
    double x, y;
};

struct Point3D {
    double x, y, z;
};

// Inverse stereographic projection of (u, v) onto the unit sphere.
Point3D Polarmap(double u, double v);

// Largest of n >= 1 values.
int maxIntValue(const int* values, int n);
double maxDoubleValue(const double* values, int n);

// Cost of the candidate vpp for the lines formed by points with equal line numbers (negative numbers
// take part in no line). reuse: take the line statistics of the last full pass of this thread. A line
// number above 1000 is a fatal calibration error.
double vanishingPointCost(const int* lineNo, int numPts, bool reuse, double bound, const double vpp[2],
                          const Point3D* points);

// Best cost (NaN only on numerical failure); the best (u, v) goes to vpp.
double findVanishingPoint(const Point2D* points, const int* lineNo, int numPts, double vpp[2],
                          double tolerance);
double findVanishingPoint(const Point3D* points, const int* lineNo, int numPts, double vpp[2],
                          double tolerance);
