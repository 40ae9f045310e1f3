// SPDX-License-Identifier: MIT
// The version of the library that runs, from the header the build made out of the project version.
#include "raop_version.h"

const char *raop_version(void)
{
    return RAOP_VERSION_STRING;
}

unsigned int raop_version_number(void)
{
    return RAOP_VERSION_NUMBER;
}
