// The objects the library defines at load, in the order they are built; they
// are destroyed at unload in reverse order.
#include "core/function.h"
#include "core/list.h"
#include "platform/qbox/cfgman.h"
#include "platform/qbox/exit_guard.h"

// Queued callables are destroyed and freed with the list at unload.
list<function<void()>> CfgMan::taskQueue;
ExitGuardBase* ExitGuardBase::active = nullptr;
