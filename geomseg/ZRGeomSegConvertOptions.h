#pragma once
// The option record of one conversion, the conversion steps and the progress observer.
// Lengths are in the caller's unit (the same as shape coordinates).

#include <cstdint>

// Plain data, copied whole by assignment. The main program and the segmentation tool know some
// fields under different names; each pair below is one field with two names.
struct ZRGeomSegConvertOptions {
    union { int64_t mainFieldSizeY = 100000000; int64_t mainFieldHeight; };
    union { int64_t mainFieldSizeX = 100000000; int64_t mainFieldWidth; };
    union { int64_t subFieldSizeY = 1000000; int64_t subFieldHeight; };
    union { int64_t subFieldSizeX = 1000000; int64_t subFieldWidth; };
    // Lower-left corner of the main field this conversion cuts; also the sub-field grid origin.
    union { int64_t mainFieldOriginX = 0; int64_t fieldOriginX; };
    union { int64_t mainFieldOriginY = 0; int64_t fieldOriginY; };
    // Lower-left corner of the layer's grid of main fields (carried for the caller).
    union { int64_t gridOriginX = 0; int64_t mainStartX; };
    union { int64_t gridOriginY = 0; int64_t mainStartY; };
    int64_t layerId = 0;
    union { bool isReverseTone = false; bool reverseTone; };
    union { bool isShotModulation = false; bool shotModulation; };
    union { bool isOutline = false; bool outline; };
    union { double auxValue1 = 0.0; double maxBeamArea; };
    union { double auxValue2 = 0.0; double maxBeamSize; };
    double trapezoidBeamSize = 0.0;
    union { float auxFloat = 0.0f; float stepPerNano; };
    int32_t mainFieldDac = 0xFFFFF;
    int32_t subFieldDac = 0xFFFF;
    union { float sfStepPerNano = 1.0f; float ratio; };
    union { bool isDataCompression = false; bool dataCompression; };
    union { int16_t mainFieldColumns = 1; int16_t mainFieldCountX; };
    union { int16_t mainFieldRows = 1; int16_t mainFieldCountY; };
    union { int16_t subFieldColumns = 100; int16_t subFieldCountX; };
    union { int16_t subFieldRows = 100; int16_t subFieldCountY; };
};

namespace ZRConvertSteps {
// Unscoped inside its own namespace: ConvertStep::Start reads as a step and converts to int.
enum ConvertStep : int32_t {
    Start = 0,
    InterSectionWithMainField = 1,
    CreateTableInterSections = 2,
    CreateTableIndependent = 3,
    CreateTableMergeGroups = 4,
    CreateTableMergedShapes = 5,
    UpdateTableIndependent = 6,
    CreateTableMainFieldShapes = 7,
    CreateTableSubFieldShapes = 8,
    CreateTableReverseField = 9,
    MergeSmallCircleToSubField = 10,
    ReverseSubFieldShapes = 11,
    CreateFinalTable = 12,
    TrapezoidalCutting = 13,
    MergeSmallCircleToNewShapes = 14,
    UpdateNewShapes = 15,
    UpdateSubFiledNum = 16,
    Completed = 17,
};
}  // namespace ZRConvertSteps
using ConvertStep = ZRConvertSteps::ConvertStep;

// "ConvertStep::<name>"; steps 1, 9, 10, 11 and unknown values give "ConvertStep::Illegal".
const char* ConvertStepName(int32_t step);

// Progress observer, implemented by the caller and called on the converting thread with the
// step that comes next and the percent done (0.0 .. 100.0). Not owned by the library.
class ProgressCallback {
public:
    virtual ~ProgressCallback() = default;
    virtual void OnProgress(int32_t step, double percent) = 0;
};
