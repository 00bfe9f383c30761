#pragma once
// The host of the main program's UI tests: QTest on real widgets under the offscreen platform.
//
//   EnsureUiApplication()   one QApplication for the process, with the Qt message guard
//   PromptRecorder          answers every prompt through a test's function and records them;
//                           a prompt nobody answers fails the test (it never blocks)
//   UiHost                  a temporary program folder with System/System.ini written from a
//                           few keys, the kernel and the segmentation library's databases
//                           pointed at it, and mockrig's two peers running
//                           in-process; construct the main window after it and destroy the
//                           window before it (the window starts and stops the kernel)

#include "support/TestSupport.h"

#include "PromptService.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mockrig {
class PeerHost;
}

namespace travine::test {

// Creates the QApplication (offscreen unless QT_QPA_PLATFORM is set) on first use and installs
// the Qt message guard.
void EnsureUiApplication();

// Answers prompts with the given function for its lifetime; every request is recorded by the
// prompt service (PromptService::instance().requests()). Unanswered requests fail the test.
class PromptRecorder {
public:
    explicit PromptRecorder(PromptService::Handler handler = {});
    ~PromptRecorder();
    PromptRecorder(const PromptRecorder&) = delete;
    PromptRecorder& operator=(const PromptRecorder&) = delete;

    // Replaces the answering function.
    void answer(PromptService::Handler handler);
    std::vector<PromptRequest> requests() const;
    // The message boxes shown so far, each as "title/text".
    std::vector<std::string> messageBoxes() const;

private:
    std::shared_ptr<PromptService::Handler> m_handler;
    std::unique_ptr<ScopedPromptHandler> m_scope;
};

// System.ini keys: "Section/Key" -> value.
using IniKeys = std::map<std::string, std::string>;

struct UiHostOptions {
    bool startPeers = true;  // mockrig's pattern generator and Galil peers
    double peerSpeedFactor = 1.0;  // divides the peers' simulated scan and exposure times
    // Keys written over the host's defaults (network and KDT105 stage on at the peers' ports,
    // Type 2). A key with an empty value is left out of the file.
    IniKeys keys;
    bool writeIni = true;  // false: no System.ini at all
};

class UiHost {
public:
    explicit UiHost(UiHostOptions options = {});
    ~UiHost();
    UiHost(const UiHost&) = delete;
    UiHost& operator=(const UiHost&) = delete;

    const TempDir& folder() const { return m_folder; }
    // The program folder with a trailing '/'.
    std::string programDir() const { return m_folder.dirText(); }
    mockrig::PeerHost& peers() { return *m_peers; }
    uint16_t trvPort() const { return m_trvPort; }
    uint16_t galilPort() const { return m_galilPort; }
    // The text of every kernel log file under Log/ (in name order).
    std::string kernelLog() const;
    // The System.ini text as written.
    static std::string IniText(const IniKeys& keys);

private:
    TempDir m_folder{"travine-ui"};
    std::unique_ptr<mockrig::PeerHost> m_peers;
    uint16_t m_trvPort = 0;
    uint16_t m_galilPort = 0;
};

}  // namespace travine::test
