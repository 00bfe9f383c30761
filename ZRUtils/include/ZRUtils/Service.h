#pragma once
// The start-up frame of a server program: command line, configuration, log, signals, pid file,
// and the server run on the calling thread.
//
// Default options: -h|--help, -v|--version, -c|--confile <file> (default
// etc/<program>.conf under the working folder), -t|--test, -s|--signal
// <start|stop|restart|status|reload>, -d|--daemon. -t and -d are parsed and left to the
// program's checkOptions.

#include <map>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "ZRUtils/Export.h"

namespace Zerra::Utils {

// One option of the table: short letter, long name, 0 no argument / 1 argument required.
struct option_s {
    char short_opt;
    const char* long_opt;
    int arg_type;
};

class ZRUTILS_EXPORT CServer {
public:
    virtual ~CServer();
    // 0 on success; any other value ends the service runner with that exit code.
    virtual int init() = 0;
    virtual int run(bool wait) = 0;
    virtual void release() = 0;
};

class ZRUTILS_EXPORT CService {
public:
    explicit CService(CServer& server);
    CService(const CService& other);
    // Releases the server, then destroys the configuration singleton.
    virtual ~CService();

    void setBaseName(const std::string& name) { m_baseName = name; }
    const std::string& baseName() const { return m_baseName; }

    // Parses, answers -h / -v, loads the configuration and the log settings, handles -s,
    // initialises the server (a failure ends with its code), writes the pid file and runs the
    // server. Returns the server's run result, or an exit code (may exit the process for
    // -h, -v and option errors, as the command line asks).
    int start(int argc, char** argv);

    // Parsed options: present / their argument ("" for options without one).
    bool hasArg(const std::string& name) const;
    std::string getArg(const std::string& name) const;
    // Paths of the process context.
    const std::string& confFile() const { return m_confFile; }
    const std::string& pidFile() const { return m_pidFile; }
    const std::string& logFile() const { return m_logFile; }
    const std::string& programName() const { return m_program; }

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    virtual int getLongOptions(const option_s** options) = 0;
    virtual int checkOptions() = 0;
    virtual std::string getHelp() = 0;
    virtual std::string getVersion() = 0;

    std::string getDefaultHelp() const;
    int getDefaultLongOptions(const option_s** options) const;

private:
    void initContext(int argc, char** argv);
    int parseOptions(int argc, char** argv, const option_s* table, int count);
    void initLog();
    // -s: 0 to go on starting, else the exit code (the process is to end).
    int handleSignalOption(const std::string& value, bool* exitNow);

    CServer& m_server;
    std::string m_baseName = "Zerra";
    std::map<std::string, std::string> m_args;
    std::string m_program;
    std::string m_runDir;
    std::string m_confFile;
    std::string m_pidFile;
    std::string m_logFile;
};

}  // namespace Zerra::Utils
