#include "exposure_db/ExposureFieldRows.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

namespace Travine {

bool InsertStagedMainField(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs)
{
    return ExposureDaoDetail::Handle()->RunTransaction([&] {
        if (!ExposureMainFieldDao::GetStaged()->Insert(main))
            return false;
        main.id = static_cast<uint64_t>(*main.lastInsertedRowID);
        std::vector<ExposureSubFieldTable> rows;
        rows.reserve(subs.size());
        for (ExposureSubFieldRows& sub : subs) {
            sub.Row.mainId = main.id;
            rows.push_back(sub.Row);
        }
        if (!ExposureSubFieldDao::GetStaged()->InsertBatch(rows))
            return false;
        std::vector<ExposureGraphicTable> shapes;
        for (size_t k = 0; k < subs.size(); ++k) {
            subs[k].Row.id = static_cast<uint64_t>(*rows[k].lastInsertedRowID);
            for (ExposureGraphicTable& shape : subs[k].Shapes) {
                shape.mainId = main.id;
                shape.subId = subs[k].Row.id;
                shapes.push_back(shape);
            }
        }
        return ExposureGraphicDao::GetStaged()->InsertBatch(shapes);
    });
}

}  // namespace Travine
