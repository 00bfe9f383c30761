// One refresh of the mark-field manager's table from a kernel list of 10,000 marks (the best of
// five), one line.
#include "calibration/MarkFieldManage.h"
#include "interface/InitInterface.h"
#include "interface/MarkFieldInterface.h"
#include "support/UiHost.h"

#include <QStandardItemModel>

#include <algorithm>
#include <chrono>
#include <cstdio>

// Fills the kernel's mark list once, then times only the panel's refreshMarkFieldList and returns
// 1 if the kernel does not start or the table ends with the wrong number of rows.
int main() {
    travine::test::EnsureUiApplication();
    travine::test::UiHost host;
    Travine::CTravineInitInterface kernel;
    if (kernel.Init() != 0) return 1;
    constexpr uint32_t kMarks = 10000;
    Travine::MarkFieldMap points;
    for (uint32_t i = 0; i < kMarks; ++i) {
        Travine::MarkFieldItem& p = points[i];
        p.ID = p.PointID = i;
        p.Attribute = "MN";
        p.Comment = "Mark" + std::to_string(i);
        p.RealU = p.IdealU = double(i) * 0.5;
        p.RealV = p.IdealV = -double(i) * 0.25;
        p.SizeU = p.SizeV = 4.0f;
        p.Resolution = 256;
    }
    auto* marks = Travine::CTravineMarkFieldInterface::GetInstance();
    marks->ClearMarkField();
    // The marks are handed over before the panel exists and outside the timed part, so building
    // the list does not count.
    marks->UpdateUIMark2Mark(points);
    int result = 0;
    {
        // The inner scope destroys the panel before the marks are cleared and the kernel is shut
        // down.
        MarkFieldManage panel;
        // Larger than any real run, so the first run always replaces it.
        double best = 1e300;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            panel.refreshMarkFieldList();
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        if (panel.model()->rowCount() != int(kMarks)) result = 1;
        std::printf("MarkFieldManage refresh %u marks: %.1f ms\n", kMarks, best);
    }
    marks->ClearMarkField();
    kernel.UnInit();
    return result;
}
