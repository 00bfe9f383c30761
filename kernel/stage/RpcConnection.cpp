/*
 * Checks the RPC settings file, sizes and starts the global thread pool from it, then assembles
 * the client connection the stage driver calls through. Each failed check logs one error line and
 * returns false before a connection is assembled.
 */
#include "stage/RpcConnection.h"

#include "Common/Log/KernelLog.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/RpcClient.h"
#include "eventloop/ThreadPool.h"

#include <sys/stat.h>

namespace Travine {

bool OpenTravineServerConnection(const std::string& appDirectory)
{
    using namespace Zerra::Utils;
    CKernelLog* log = CKernelLog::GetInstance();
    // The folder is joined as it stands, so appDirectory must end with a separator: "/opt/app/"
    // gives "/opt/app/System/ZRUtils.ini".
    const std::string path = appDirectory + "System/ZRUtils.ini";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log->Write(LOG_ERROR, "CStageControlMgr::Init no RPC settings file %s, the stage server stays unconnected",
                   path.c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        log->Write(LOG_ERROR, "CStageControlMgr::Init %s is not a regular file, the stage server stays unconnected",
                   path.c_str());
        return false;
    }
    // One bit for group or others is enough to refuse the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0) {
        log->Write(LOG_ERROR,
                   "CStageControlMgr::Init %s has mode %04o: group or others may read the secret, the stage server "
                   "stays unconnected",
                   path.c_str(), unsigned(st.st_mode & 07777));
        return false;
    }
    CCfg* cfg = CCfg::instance();
    if (const int rc = cfg->load(path.c_str()); rc != 0) {
        log->Write(LOG_ERROR, "CStageControlMgr::Init %s cannot be read (%s), the stage server stays unconnected",
                   path.c_str(), rc == CCfg::kNotRegularFile ? "not a regular file" : "unreadable or malformed");
        return false;
    }
    platform::ThreadPool& pool = platform::GlobalThreadPool::instance();
    const int minThreads = cfg->getCfg<int>("min_threads", "ThreadPool", 10);
    const int maxThreads = cfg->getCfg<int>("max_threads", "ThreadPool", 100);
    const int maxIdle = cfg->getCfg<int>("max_idle_ms", "ThreadPool", 60000);
    pool.setMinThreadNum(std::max(1, minThreads));
    // A maximum below the minimum is raised to it: 20 and 10 give 20 and 20, while 0 and 0 give 1
    // and 1.
    pool.setMaxThreadNum(std::max(std::max(1, minThreads), maxThreads));
    pool.setMaxIdleTime(maxIdle);
    pool.start();
    // The pool is started by now and stays so when a missing url ends the setup here.
    if (cfg->getCfgValue("url", "TravineServer", "").empty()) {
        log->Write(LOG_ERROR, "CStageControlMgr::Init %s has no [TravineServer] url, the stage server stays unconnected",
                   path.c_str());
        return false;
    }
    CRpcClientTransport::instance()->assemble("TravineServer", cfg->getCfgValue("tag", "TravineServer", "Travine"));
    return true;
}

void CloseTravineServerConnection()
{
    Zerra::Utils::CRpcClientTransport::instance()->disassemble("TravineServer");
}

}  // namespace Travine
