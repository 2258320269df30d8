#pragma once
// Root solvers of the rectification geometry and a one-parameter radial distortion model
// p -> p (1 + k |p|^2) with a search for k that makes detected grid lines straight. Reentrant.

#include "maths/VanishingPoint.h"

// Real roots of a x^2 + b x + c = 0: the count (0, 1, 2), or 3 when every coefficient is negligible
// (both roots 0). Absent roots are not written.
int solveQuadraticEquation(double a, double b, double c, double& root1, double& root2);
int solveQuadraticEquationF(float a, float b, float c, float& r1, float& r2);
// Real roots of a x^3 + b x^2 + c x + d = 0 in roots[0..count-1]: 1, 2 (a repeated pair) or 3; the
// quadratic's count when a is negligible.
int solveCubicEquation(double a, double b, double c, double d, double roots[3]);

void rectifyRadial(const Point2D& src, Point2D& dst, double k);
void rectifyRadialArray(int n, const Point2D* src, double k, Point2D* dst);
void unrectifyRadial(const Point2D& src, Point2D& dst, double k);
void unrectifyRadialArray(const Point2D* src, int n, double k, Point2D* dst);

int selectLabelledPoints(const int* labels, const Point2D* points, int n, int key, Point2D* outPoints,
                         int* outLabels);
// Straightness cost of the labelled points after undistorting them with k; dirNo may be null (every
// line its own family). Stops summing once above maxCost when maxCost > 0.
double RadialCost(int numX, const int* dirNo, const Point2D* X, const int* l, double k, double maxCost);
void findBestRadialDistortion(const Point2D* X, const int* l, int numX, double& k, const int* dirNo);
// points: rows x cols grid, row by row.
void findGridRadialDistortion(int cols, const Point2D* points, int rows, double& k);
