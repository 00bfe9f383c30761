/*
 * Surrounds a UI test with one application object, a function that answers prompts, and a
 * throwaway program folder with in-process peers. Building a UiHost starts the peers first, writes
 * their ports into System.ini, and then points the program, the segmentation library and the
 * exposure database at the folder. These settings and the prompt service are shared by the whole
 * process, so the destructors undo them before the next case.
 */
#include "support/UiHost.h"

#include "support/QtMessageGuard.h"

#include "PeerHost.h"
#include "exposure_db/DBManager.h"
#include "foundation/FileHelpers.h"
#include "geomseg/GeomSegCommon.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace travine::test {

void EnsureUiApplication() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static.
    static int argc = 1;
    static char name[] = "travine-ui-tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!QApplication::instance()) new QApplication(argc, argv);
    InstallQtMessageGuard();
}

PromptRecorder::PromptRecorder(PromptService::Handler handler)
    : m_handler(std::make_shared<PromptService::Handler>(std::move(handler))) {
    // The service outlives each recorder; without this, requests() would also return an earlier
    // case's prompts.
    PromptService::instance().clearRecord();
    std::weak_ptr<PromptService::Handler> weak = m_handler;
    // The shared handler lets answer() swap the function while this one stays installed. A handler
    // that is gone or empty yields a default PromptAnswer, since calling an empty std::function
    // would throw.
    m_scope = std::make_unique<ScopedPromptHandler>([weak](const PromptRequest& r) {
        auto h = weak.lock();
        return h && *h ? (*h)(r) : PromptAnswer();
    });
    PromptService::instance().setUnansweredHook([](const PromptRequest& r) {
        ADD_FAILURE() << "unanswered prompt: " << r.title.toStdString() << " / " << r.text.toStdString();
    });
}

PromptRecorder::~PromptRecorder() {
    PromptService::instance().setUnansweredHook({});
    m_scope.reset();
}

void PromptRecorder::answer(PromptService::Handler handler) { *m_handler = std::move(handler); }

std::vector<PromptRequest> PromptRecorder::requests() const { return PromptService::instance().requests(); }

std::vector<std::string> PromptRecorder::messageBoxes() const {
    std::vector<std::string> out;
    for (const PromptRequest& r : requests())
        if (r.kind == PromptKind::Message)
            out.push_back((r.title + "/" + r.text).toStdString());
    return out;
}

// Splits each name at its first slash and groups by section: "Log/LogLevel" with "1" becomes
// "[Log]" and "LogLevel=1". Empty values are skipped before the grouping, so a section with
// nothing else gets no header.
std::string UiHost::IniText(const IniKeys& keys) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    for (const auto& [name, value] : keys) {
        if (value.empty()) continue;
        const size_t slash = name.find('/');
        sections[name.substr(0, slash)].emplace_back(name.substr(slash + 1), value);
    }
    std::string text;
    for (const auto& [section, entries] : sections) {
        text += "[" + section + "]\n";
        for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
    }
    return text;
}

UiHost::UiHost(UiHostOptions options) {
    EnsureUiApplication();
    // Without peers both ports stay 0 in the defaults below, and peers() must not be called
    // because m_peers is null.
    if (options.startPeers) {
        m_peers = std::make_unique<mockrig::PeerHost>();
        mockrig::PeerHostOptions peerOptions;
        peerOptions.speedFactor = options.peerSpeedFactor;
        const mockrig::PeerPorts ports = m_peers->startPeers(peerOptions);
        // ASSERT_TRUE cannot be used in a constructor, so a failed start is recorded and
        // construction goes on.
        EXPECT_TRUE(ports.ok) << ports.error.toStdString();
        m_trvPort = ports.trvPort;
        m_galilPort = ports.galilPort;
    }
    IniKeys keys = {
        {"Log/LogLevel", "1"},
        {"ServerInfo/IP", "127.0.0.1"},
        {"ServerInfo/Port", std::to_string(m_trvPort)},
        {"ServerInfo/OpenNetworkModel", "1"},
        {"BeamControl/BeamBlankerSwitch", "1"},
        {"BeamControl/BeamBlankerOpenDelayTime", "10"},
        {"BeamControl/BeamBlankerCloseDelayTime", "10"},
        {"Workstage/OpenWorkstageModel", "1"},
        {"Workstage/Type", "2"},
        {"KDT105/OpenModel", "1"},
        {"KDT105/IP", "127.0.0.1:" + std::to_string(m_galilPort)},
        {"KDT105/AC", "256000,256000"},
        {"KDT105/DC", "256000,256000"},
        {"KDT105/SP", "50000,50000"},
    };
    // An empty value replaces the default here and is then dropped by IniText, which is how a test
    // removes a default key.
    for (const auto& [k, v] : options.keys) keys[k] = v;
    if (options.writeIni) m_folder.writeFile("System/System.ini", IniText(keys));
    Travine::SetAppDirectoryForTesting(m_folder.dirText());
    // The segmentation library's databases go there too, not beside the test program where
    // every case (and every process running one) would share them.
    ::SetProgramDirectoryForTesting(m_folder.dirText());
    // The exposure database object lives for the whole process and is built on the program
    // folder of its time: rebuilt on this folder, a case sees its own database as a fresh process
    // would, not the one an earlier case of this process filled.
    Travine::CDBManager::GetInstance()->Open();
}

UiHost::~UiHost() {
    Travine::SetAppDirectoryForTesting(std::string());
    ::SetProgramDirectoryForTesting(std::string());
    // The database file is let go before the folder goes.
    Travine::CDBManager::GetInstance()->Open();
    if (m_peers) m_peers->stopPeers();
}

// A missing Log folder sets ec and gives an empty text. Directory order is unspecified, hence the
// sort by path before joining.
std::string UiHost::kernelLog() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_folder.path() / "Log", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += ReadFile(f);
    return text;
}

}  // namespace travine::test
