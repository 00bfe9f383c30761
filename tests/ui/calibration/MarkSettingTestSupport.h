#pragma once
// Shared by the mark-recognition setting tests: a temporary program folder per test, a record of
// Qt's log lines, and a panel whose lists the tests may reach.

#include "calibration/MarkAutoScanSettingPanel.h"
#include "calibration/MarkRecognition.h"
#include "calibration/MarkSettingFiles.h"
#include "foundation/FileHelpers.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace marktest {

namespace fs = std::filesystem;

using MessageLog = travine::test::QtMessageLog;

// The panel with its lists reachable. The file tests drive the file operations by hand, so the
// list the constructor filled is emptied again.
class OpenPanel : public MarkAutoScanSettingPanel {
public:
    OpenPanel() {
        m_settings.clear();
        m_curIndex = 0;
    }
    using MarkAutoScanSettingPanel::m_curIndex;
    using MarkAutoScanSettingPanel::m_setting;
    using MarkAutoScanSettingPanel::m_settings;
};

// A fresh program folder for each test, given back in tear-down.
class ProgramFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        m_dir = std::make_unique<travine::test::TempDir>("travine-markrec");
        Travine::SetAppDirectoryForTesting(m_dir->dirText());
    }
    void TearDown() override {
        Travine::SetAppDirectoryForTesting("");
        m_dir.reset();
    }
    const fs::path& root() const { return m_dir->path(); }
    fs::path settingsDir() const { return root() / "Dest" / "Auto_Adjust"; }
    const travine::test::TempDir& dir() const { return *m_dir; }

private:
    std::unique_ptr<travine::test::TempDir> m_dir;
};

}  // namespace marktest
