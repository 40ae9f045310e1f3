/* SPDX-License-Identifier: MIT */
/* A host written in C: includes both public headers and links libraop. */
#include <dnssd.h>
#include <raop.h>

#include <stdio.h>

int main(void)
{
    raop_destroy(NULL);
    printf("c consumer linked\n");
    return 0;
}
