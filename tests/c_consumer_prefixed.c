/* SPDX-License-Identifier: MIT */
/* A host written in C that names the headers by their directory, as <raop/raop.h>. */
#include <raop/dnssd.h>
#include <raop/raop.h>

#include <stdio.h>

int main(void)
{
    raop_destroy(NULL);
    dnssd_destroy(NULL);
    printf("c consumer (raop/ prefix) linked\n");
    return 0;
}
