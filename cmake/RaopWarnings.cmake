# SPDX-License-Identifier: MIT
# Warnings are set per target, never in the global flags.
function(raop_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
endfunction()
