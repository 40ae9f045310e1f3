#include "raop.h"

extern "C" void raop_destroy(raop_t *raop)
{
    (void)raop;
}
