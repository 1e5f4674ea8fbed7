# Hardening as Debian's dpkg-buildflags gives with hardening=+all, attached
# to the targets that link ncm_hardening. NCMTOOL_HARDENING lists the
# features (dpkg's names) to turn on; NCMTOOL_HARDENING_OFF those to turn off
# even where the toolchain has them on by default, so that bench/flags.sh
# can measure each one. Off under the sanitizers by default: fortified
# functions would check what AddressSanitizer should see.
set(ncm_hardening_all stackprotectorstrong fortify stackclash branch pie relro bindnow)
if(NCMTOOL_SANITIZE)
  set(ncm_hardening_default "")
else()
  set(ncm_hardening_default "${ncm_hardening_all}")
endif()
set(NCMTOOL_HARDENING "${ncm_hardening_default}" CACHE STRING
  "Hardening features to turn on: any of ${ncm_hardening_all}")
set(NCMTOOL_HARDENING_OFF "" CACHE STRING "Hardening features to turn off explicitly (for measurements)")
foreach(feature IN LISTS NCMTOOL_HARDENING NCMTOOL_HARDENING_OFF)
  if(NOT feature IN_LIST ncm_hardening_all)
    message(FATAL_ERROR "NCMTOOL_HARDENING: unknown feature ${feature}; known: ${ncm_hardening_all}")
  endif()
endforeach()

add_library(ncm_hardening INTERFACE)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()
set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported()
endif()

# feature, compile options on, link options on, compile options off, link options off
function(ncm_hardening_feature feature on_compile on_link off_compile off_link)
  if(feature IN_LIST NCMTOOL_HARDENING)
    target_compile_options(ncm_hardening INTERFACE ${on_compile})
    target_link_options(ncm_hardening INTERFACE ${on_link})
  elseif(feature IN_LIST NCMTOOL_HARDENING_OFF)
    target_compile_options(ncm_hardening INTERFACE ${off_compile})
    target_link_options(ncm_hardening INTERFACE ${off_link})
  endif()
endfunction()

if(WIN32)
  # mingw-w64 keeps the guard and the fortified functions in libssp. The
  # stack is probed page by page anyway (___chkstk_ms), there is no CET for
  # MinGW's compiler, and the linker's defaults already give ASLR
  # (dynamicbase, high-entropy-va) and DEP (nxcompat); tests/install checks.
  ncm_hardening_feature(stackprotectorstrong -fstack-protector-strong -fstack-protector-strong "" "")
  ncm_hardening_feature(fortify "$<${optimised}:-U_FORTIFY_SOURCE>;$<${optimised}:-D_FORTIFY_SOURCE=2>"
    "$<${optimised}:-fstack-protector>" "" "")
  return()
endif()

ncm_hardening_feature(stackprotectorstrong -fstack-protector-strong "" -fno-stack-protector "")
# Only optimised code can be fortified; glibc warns otherwise.
ncm_hardening_feature(fortify "$<${optimised}:-U_FORTIFY_SOURCE>;$<${optimised}:-D_FORTIFY_SOURCE=2>" "" -U_FORTIFY_SOURCE "")
ncm_hardening_feature(stackclash -fstack-clash-protection "" -fno-stack-clash-protection "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  ncm_hardening_feature(branch -fcf-protection "" -fcf-protection=none "")
endif()
if(pie IN_LIST NCMTOOL_HARDENING)
  set_property(TARGET ncm_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
elseif(pie IN_LIST NCMTOOL_HARDENING_OFF)
  target_link_options(ncm_hardening INTERFACE "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  target_compile_options(ncm_hardening INTERFACE "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fno-pie>")
endif()
ncm_hardening_feature(relro "" LINKER:-z,relro "" LINKER:-z,norelro)
ncm_hardening_feature(bindnow "" LINKER:-z,now "" LINKER:-z,lazy)
