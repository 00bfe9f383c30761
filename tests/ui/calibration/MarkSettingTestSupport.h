#pragma once
// Shared by the mark-recognition setting tests: a temporary program folder per test, a record of
// Qt's log lines, and a panel whose lists the tests may reach.

#include "calibration/MarkAutoScanSettingPanel.h"
#include "foundation/FileHelpers.h"
#include "support/TestSupport.h"
#include "support/UiHost.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace marktest {

namespace fs = std::filesystem;

// Records Qt's log lines for its lifetime; lines other than debug ones are passed on.
class MessageLog {
public:
    MessageLog() {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog() {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    int count(const QString& text) const {
        return int(std::count_if(m_lines.begin(), m_lines.end(), [&](const QString& l) { return l.contains(text); }));
    }
    bool has(const QString& text) const { return count(text) > 0; }
    const QStringList& lines() const { return m_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (!s_current)
            return;
        s_current->m_lines.append(text);
        if (s_current->m_previous && type != QtDebugMsg)
            s_current->m_previous(type, context, text);
    }
    static inline MessageLog* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

class OpenPanel : public MarkAutoScanSettingPanel {
public:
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
