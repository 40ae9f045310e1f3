// SPDX-License-Identifier: MIT
#include "contract.h"

#include <cstdio>
#include <cstdlib>

// Reports a broken contract, then ends the process without running destructors.
void raop_contract_fail(const char *module, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", module, line, condition);
    // abort() need not flush a stderr the host has buffered.
    std::fflush(stderr);
    std::abort();
}
