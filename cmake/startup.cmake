# Start-up is most of the tool's cost. Options here apply to the tool, the
# library and the benchmark's floor programs alike (target ncm_startup);
# NCMTOOL_STARTUP lists the ones bench/flags.sh measured as gains.
set(ncm_startup_all noseparatecode relr noplt libos)
if(WIN32)
  set(ncm_startup_default "")
else()
  set(ncm_startup_default noseparatecode)
endif()
set(NCMTOOL_STARTUP "${ncm_startup_default}" CACHE STRING "Start-up link and code options: any of ${ncm_startup_all}")
foreach(feature IN LISTS NCMTOOL_STARTUP)
  if(NOT feature IN_LIST ncm_startup_all)
    message(FATAL_ERROR "NCMTOOL_STARTUP: unknown option ${feature}; known: ${ncm_startup_all}")
  endif()
endforeach()

# CMake pads a build-tree run path for its install-time rewrite
# ("$ORIGIN:::::::"), and the loader searches the current directory for each
# empty entry. Instead the executable is linked with its install run path,
# which reserves the room, and the run path is set to exactly "$ORIGIN" after
# the link and to the install one when installed. Installed where the loader
# looks anyway (the packages' /usr), it gets none: there it could only add a
# directory to search.
set(ncm_runpath_script ${CMAKE_CURRENT_LIST_DIR}/runpath-set.cmake)
set(ncm_loader_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND ncm_loader_dirs /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
function(ncm_runpath target bindir libdir)
  if(WIN32 OR APPLE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../${libdir}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> "-DOLD=$ORIGIN/../${libdir}" "-DNEW=$ORIGIN"
            -P ${ncm_runpath_script}
    VERBATIM)
  # Deferred to the end of the top directory, after the install rules; the
  # bracket keeps the code from being expanded when the call runs. The
  # prefix is the one of the install, not of the configuration.
  set(code [[
    set(ncm_file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@bindir@/$<TARGET_FILE_NAME:@target@>")
    cmake_path(SET ncm_dir NORMALIZE "${CMAKE_INSTALL_PREFIX}/@libdir@")
    list(FIND ncm_loader_dirs "${ncm_dir}" ncm_at) # install scripts run under old policies: no IN_LIST
    if(ncm_at GREATER -1)
      file(RPATH_REMOVE FILE "${ncm_file}")
    else()
      file(RPATH_CHANGE FILE "${ncm_file}" OLD_RPATH "$ORIGIN" NEW_RPATH "$ORIGIN/../@libdir@")
    endif()]])
  string(CONFIGURE "set(ncm_loader_dirs \"${ncm_loader_dirs}\")\n${code}" code @ONLY)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL install CODE [==[${code}]==] ${ARGN})")
endfunction()

add_library(ncm_startup INTERFACE)
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  if(noseparatecode IN_LIST NCMTOOL_STARTUP)
    # Code shares its page with the headers: fewer mappings to make.
    target_link_options(ncm_startup INTERFACE LINKER:-z,noseparate-code)
  endif()
  if(relr IN_LIST NCMTOOL_STARTUP)
    target_link_options(ncm_startup INTERFACE LINKER:-z,pack-relative-relocs)
  endif()
  if(noplt IN_LIST NCMTOOL_STARTUP)
    target_compile_options(ncm_startup INTERFACE -fno-plt)
  endif()
endif()
