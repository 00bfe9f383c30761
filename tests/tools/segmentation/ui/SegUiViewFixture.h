#pragma once
// Helpers shared by the tests that show a project in a real view: prompts that nobody answers
// fail the test, and axis-parallel squares are added in view pixels.
#include <gtest/gtest.h>

#include <cstdint>

#include "PromptService.h"
#include "ZRGeomSegShapes.h"

// One view pixel in world units (the test views are 400 x 300 pixels).
constexpr int64_t kSegUiPixel = 1000;

inline void FailOnUnansweredPrompts() {
    PromptService::instance().clearRecord();
    PromptService::instance().setUnansweredHook([](const PromptRequest& r) {
        ADD_FAILURE() << "unanswered prompt: " << r.title.toStdString();
    });
}

// A square from (x0, y0) to (x1, y1) in view pixels, dose 1; returns the new id (<= 0 on failure).
inline int64_t AddSquare(ZRGeomSegShapes& set, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const int64_t k = kSegUiPixel;
    return set.AddPolygon({{x0 * k, y0 * k}, {x1 * k, y0 * k}, {x1 * k, y1 * k}, {x0 * k, y1 * k}, {x0 * k, y0 * k}}, 1, "");
}
