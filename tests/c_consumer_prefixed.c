/* SPDX-License-Identifier: MIT */
/* A host written in C that names the headers by their directory, as <raop/raop.h>. It also checks
 * that the library it runs with reports the version of the headers it was built with. */
#include <raop/dnssd.h>
#include <raop/raop.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char expected[32];

    raop_destroy(NULL);
    dnssd_destroy(NULL);
    snprintf(expected, sizeof expected, "%d.%d.%d", RAOP_VERSION_MAJOR, RAOP_VERSION_MINOR,
             RAOP_VERSION_PATCH);
    if (strcmp(raop_version(), expected) != 0 || strcmp(RAOP_VERSION_STRING, expected) != 0) {
        fprintf(stderr, "library version %s, headers %s (%s)\n", raop_version(), expected,
                RAOP_VERSION_STRING);
        return 1;
    }
    if (raop_version_number() != (unsigned int)RAOP_VERSION_NUMBER ||
        raop_version_number() !=
            (unsigned int)((RAOP_VERSION_MAJOR << 16) | (RAOP_VERSION_MINOR << 8) | RAOP_VERSION_PATCH)) {
        fprintf(stderr, "library version number %#x, headers %#x\n", raop_version_number(),
                (unsigned int)RAOP_VERSION_NUMBER);
        return 1;
    }
    printf("c consumer (raop/ prefix) linked, library version %s\n", raop_version());
    return 0;
}
