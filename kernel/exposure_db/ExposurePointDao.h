#pragma once
// Table-access object of t_exposure_point, the log of stage positions taken while a layer is
// exposed. Failures return false and reach the kernel log through CDBManager's trace.

#include "exposure_db/ExposurePointTable.h"

namespace Travine {

class CExposurePointDao {
public:
    static constexpr const char* kTableName = "t_exposure_point";

    // Created on the first call; its construction runs the create-table (an existing table keeps
    // its rows).
    static CExposurePointDao* GetInstance();

    // Stamps both times and inserts the row with one statement; the new id lands in the row's
    // cell. Ids continue after the highest id the table ever had.
    bool Insert(CExposurePointTable& row);

    CExposurePointDao(const CExposurePointDao&) = delete;
    CExposurePointDao& operator=(const CExposurePointDao&) = delete;

private:
    CExposurePointDao();
};

}  // namespace Travine
