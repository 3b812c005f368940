#include "kovrin.h"
#include <R_ext/Rdynload.h>

static const R_CallMethodDef call_entries[] = {
    {"lbfgsCR_2", reinterpret_cast<DL_FUNC>(&lbfgsCR_2), 6},
    {nullptr, nullptr, 0}
};

// Only the registered routine is reachable from R, by name and with exactly
// six arguments; every other symbol stays private to the library.
extern "C" attribute_visible void R_init_kovrin(DllInfo *dll) {
    R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
