#pragma once
// What a kill in the middle of an import leaves: the GDSII file imported in a child process that
// is killed (SIGKILL) as soon as the import has written its first database.
#include <csignal>
#include <string>

#include "GdsImportJob.h"
#include "support/FullDisk.h"

namespace importtest {

inline travine::test::ChildOutcome ImportKilledAfterItsFirstDatabase(const std::string& gds) {
    return travine::test::RunWithFileSizeLimit(
        [&] {
            GdsImportJob job(gds, 1);
            job.writtenHookForTesting = [](const std::string&) { ::raise(SIGKILL); };
            job.Run();
            job.Teardown();
            return true;
        },
        travine::test::kNoFileSizeLimit);
}

}  // namespace importtest
