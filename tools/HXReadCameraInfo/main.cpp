// Lists the attached cameras and prints what each reports about itself. Takes no arguments.

#include "ReadCameraInfo.h"

int main() { return ReadCameraInfoMain(); }
