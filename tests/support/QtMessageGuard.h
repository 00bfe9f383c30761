#pragma once
// Turns the Qt warnings that always mean a programming error (a missing signal or slot, an
// object used from the wrong thread, painter misuse) into test failures. Other warnings pass.

namespace travine::test {

// Installs the handler for the rest of the process; safe to call more than once.
void InstallQtMessageGuard();

}  // namespace travine::test
