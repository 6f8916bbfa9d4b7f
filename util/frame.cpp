// The objects the library defines at load, in the order they are built; they
// are destroyed at unload in reverse order.
#include "core/function.h"
#include "core/ios.h"
#include "core/list.h"
#include "platform/qbox/cfgman.h"
#include "platform/qbox/exit_guard.h"
#include "util/stream_words.h"
#include "util/type_names_registry.h"

// Queued callables are destroyed and freed with the list at unload.
list<function<void()>> CfgMan::taskQueue;
ExitGuardBase* ExitGuardBase::active = nullptr;
const int qutilDebugWord = ios::xalloc();
const int qutilDumpWord = ios::xalloc();
const int qutilFlatWord = ios::xalloc();
vector<TypeName> qutilTypeNames;
