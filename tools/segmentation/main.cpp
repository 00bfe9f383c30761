// ZRGeomSeg: the segmentation tool's program entry.
#include "SegToolStart.h"

int main(int argc, char** argv) { return RunZRGeomSeg(argc, argv); }
