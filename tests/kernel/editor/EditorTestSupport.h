#pragma once
// A drawing fixture for the editor's tests: a white surface with its transform (scale 1, world
// origin at the window centre unless a test moves it), the default layer table, a data manager
// with one cell, and the kernel log captured.

#include "editor/CoordinateTrans.h"
#include "editor/EntityDrawFactory.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "kernel/entity/EntityTestSupport.h"
#include "platform/drawsurface/SurfaceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace travine::test {

constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kBlack = 0xff000000;
constexpr uint32_t kRed = 0xffff0000;
constexpr uint32_t kGreen = 0xff008000;
constexpr uint32_t kBlue = 0xff0000ff;

// Channels within the tolerance of each other (blending rounds differently by a unit or two).
inline bool Near(uint32_t a, uint32_t b, int tolerance = 2)
{
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance)
            return false;
    return true;
}

class DrawingFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }

    void SetUp() override { Resize(200, 200); }

    void Resize(int width, int height)
    {
        surface = std::make_unique<Travine::DrawSurface>(width, height);
        surface->Clear(kWhite);
        rect = {0, 0, width, height};
        trans.Reset();
        trans.SetView(0, 0, 1);
    }

    void Paint(Travine::STRUCT_ENTITY& entity, int32_t state = 0)
    {
        Travine::CEntityDrawFactory::DrawEntity(surface.get(), rect, surface.get(), &trans, &layers, &data, &entity,
                                                state);
    }

    // The pixel that shows a world point.
    uint32_t At(double wx, double wy) const
    {
        int x = 0, y = 0;
        trans.TransWcToSc(surface.get(), rect, wx, wy, x, y);
        return PixelAt(surface->Image(), x, y);
    }

    uint32_t NewCell()
    {
        uint32_t handle = 0;
        std::string name;
        EXPECT_TRUE(data.CreateCell(handle, name));
        return handle;
    }

    template <typename Record>
    uint32_t Add(uint32_t cell, const Record& record)
    {
        auto copy = std::make_unique<Record>(record);
        copy->Handle = Travine::CEntityHandleCounter::GetInstance()->NextHandle();
        const uint32_t handle = copy->Handle;
        EXPECT_TRUE(data.AddEntityToCell(cell, std::move(copy)));
        return handle;
    }

    LogCapture log;
    std::unique_ptr<Travine::DrawSurface> surface;
    Travine::SurfaceRect rect;
    Travine::CCoordinateTrans trans;
    Travine::CLayerTable layers;
    Travine::CEntityDataMgr data;
};

}  // namespace travine::test
