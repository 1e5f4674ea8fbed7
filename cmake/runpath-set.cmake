# cmake -DFILE=... -DOLD=... -DNEW=... -P runpath-set.cmake
file(RPATH_CHANGE FILE "${FILE}" OLD_RPATH "${OLD}" NEW_RPATH "${NEW}")
