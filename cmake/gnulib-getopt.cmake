# GNU getopt for platforms whose C library lacks it: the getopt module of an
# installed gnulib (Debian: package gnulib), generated into the build tree.
# Defines the static library ncm_getopt; its <getopt.h> replaces the
# system's, with every symbol renamed (rpl_getopt_long, ...).
set(GNULIB_SRCDIR /usr/share/gnulib CACHE PATH "Root of an installed gnulib")
set(gl_lib ${GNULIB_SRCDIR}/lib)
if(NOT EXISTS ${gl_lib}/getopt.c)
  message(FATAL_ERROR "gnulib not found in ${GNULIB_SRCDIR}: install Debian's gnulib or set GNULIB_SRCDIR")
endif()

set(gl_out ${PROJECT_BINARY_DIR}/gnulib-getopt)
file(MAKE_DIRECTORY ${gl_out})
foreach(name getopt.c getopt1.c getopt_int.h getopt-core.h getopt-ext.h getopt-pfx-core.h getopt-pfx-ext.h
             gettext.h arg-nonnull.h)
  configure_file(${gl_lib}/${name} ${gl_out}/${name} COPYONLY)
endforeach()

# What gnulib's configure would substitute: no system getopt.h to wrap, no
# sys/cdefs.h, and the argument-nonnull snippet inlined.
file(READ ${gl_lib}/getopt.in.h header)
file(READ ${gl_lib}/arg-nonnull.h nonnull)
string(REPLACE "@GUARD_PREFIX@" "GL_NCM" header "${header}")
string(REPLACE "@PRAGMA_SYSTEM_HEADER@" "" header "${header}")
string(REPLACE "@PRAGMA_COLUMNS@" "" header "${header}")
string(REPLACE "@HAVE_GETOPT_H@" "0" header "${header}")
string(REPLACE "/* The definition of _GL_ARG_NONNULL is copied here.  */" "${nonnull}" header "${header}")
file(WRITE ${gl_out}/getopt.h.new "${header}")
configure_file(${gl_out}/getopt.h.new ${gl_out}/getopt.h COPYONLY)

file(READ ${gl_lib}/getopt-cdefs.in.h cdefs)
string(REPLACE "@HAVE_SYS_CDEFS_H@" "0" cdefs "${cdefs}")
file(WRITE ${gl_out}/getopt-cdefs.h.new "${cdefs}")
configure_file(${gl_out}/getopt-cdefs.h.new ${gl_out}/getopt-cdefs.h COPYONLY)

file(WRITE ${gl_out}/config.h.new
  "#define __GETOPT_PREFIX rpl_\n"
  "#define _GL_UNUSED __attribute__((__unused__))\n")
configure_file(${gl_out}/config.h.new ${gl_out}/config.h COPYONLY)

enable_language(C)
add_library(ncm_getopt STATIC ${gl_out}/getopt.c ${gl_out}/getopt1.c)
target_include_directories(ncm_getopt PUBLIC ${gl_out})
target_compile_definitions(ncm_getopt PUBLIC __GETOPT_PREFIX=rpl_ PRIVATE HAVE_CONFIG_H)
