# Warnings hang off this target; every target of ours links it.
add_library(ncm_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(ncm_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
endif()
option(NCMTOOL_WERROR "Treat warnings as errors" OFF)
if(NCMTOOL_WERROR)
  target_compile_options(ncm_warnings INTERFACE -Werror)
endif()
