#pragma once
// Shared by the job-window tests: a fresh process-wide task store and the comparison of task
// records as the task list file keeps them.

#include "jobs/TrvTaskParam.h"
#include "shell/TRVTaskStore.h"

#include <gtest/gtest.h>

namespace jobs_test {

inline TRVTaskStore& FreshStore()
{
    TRVTaskStore& store = *TRVTaskStore::instance();
    store.m_tasks.clear();
    store.m_iCurrentIndex = 0;
    store.m_iAllTime = 0;
    store.m_iPassedTime = 0;
    store.m_strLogPath.clear();
    return store;
}

inline void ExpectSameLayers(const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& a,
                             const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].m_iLayerID, b[i].m_iLayerID);
        EXPECT_EQ(a[i].m_LayerColor, b[i].m_LayerColor);
        EXPECT_EQ(a[i].m_strLayerName, b[i].m_strLayerName);
        EXPECT_EQ(a[i].m_strFilePath, b[i].m_strFilePath);
        EXPECT_EQ(a[i].m_bSelect, b[i].m_bSelect);
    }
}

// Every field the file keeps (not the pending images, the step fields or the layers' times).
inline void ExpectSameStoredTask(const Travine::STRUCT_TRV_TASK_PARAM& a, const Travine::STRUCT_TRV_TASK_PARAM& b)
{
    EXPECT_EQ(a.m_strID, b.m_strID);
    EXPECT_EQ(a.m_strProjectName, b.m_strProjectName);
    EXPECT_EQ(a.m_strTaskType, b.m_strTaskType);
    EXPECT_EQ(a.m_strTRVFilePath, b.m_strTRVFilePath);
    EXPECT_EQ(a.m_strCellName, b.m_strCellName);
    EXPECT_EQ(a.m_strGraphTransRule, b.m_strGraphTransRule);
    EXPECT_EQ(a.m_strEDFFiles, b.m_strEDFFiles);
    EXPECT_TRUE(a.m_exposureUIParam == b.m_exposureUIParam);
    ExpectSameLayers(a.m_allLayers, b.m_allLayers);
    EXPECT_EQ(a.m_exposureLayerIds, b.m_exposureLayerIds);
    ExpectSameLayers(a.m_exposureLayers, b.m_exposureLayers);
    EXPECT_EQ(a.m_markLayerIds, b.m_markLayerIds);
    EXPECT_EQ(a.m_iStartX, b.m_iStartX);
    EXPECT_EQ(a.m_iStartY, b.m_iStartY);
    EXPECT_EQ(a.m_smImgs, b.m_smImgs);
    EXPECT_EQ(a.m_marks, b.m_marks);
    EXPECT_EQ(a.m_autoOpenCVSetting, b.m_autoOpenCVSetting);
    EXPECT_EQ(a.m_iAllTime, b.m_iAllTime);
    EXPECT_EQ(a.m_iPassedTime, b.m_iPassedTime);
    EXPECT_EQ(a.m_sStatus, b.m_sStatus);
}

}  // namespace jobs_test
