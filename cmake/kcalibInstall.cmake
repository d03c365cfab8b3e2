# Installation: the public headers and the toolkit headers they need, the libraries kcalib,
# kctoolkit and kcexport, a CMake package (find_package(kcalib): kcalib::kcalib,
# kcalib::kctoolkit, kcalib::kcexport) and pkg-config files (kcalib, kcalib-export).
# Everything is relative to the installation prefix, so an installed tree can be moved.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/kcalibHeaders.cmake)

# The installed headers: the services' headers, the export and version headers, the
# diagnostics recorder a caller passes in, the abort poll and time-out a caller arms, the
# image files and diagnostics export of kcexport, and every toolkit header these include.
# Nothing else: the module's internals (cal/) and the toolkit's tool internals stay out.
file(GLOB _kcalib_public RELATIVE ${PROJECT_SOURCE_DIR}/include CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/kcalib/*.h)
file(GLOB _kcalib_export RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/toolkit/diag/export/*.h)
kcalib_header_closure(KCALIB_INSTALLED_HEADERS
  ${_kcalib_public} kcalib/version.h toolkit/diag/diag.h toolkit/std/timeout.h ${_kcalib_export})
kcalib_install_headers(${KCALIB_INSTALLED_HEADERS})

install(TARGETS kctoolkit kcalib kcexport EXPORT kcalibTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT kcalibTargets NAMESPACE kcalib:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kcalib)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kcalibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kcalibConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kcalib)
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kcalibConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kcalibConfig.cmake ${PROJECT_BINARY_DIR}/kcalibConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kcalib)

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}), so the
# files stay right whatever prefix `cmake --install --prefix` chose and wherever the tree
# is moved. Absolute library or include directories are written as given.
set(_kcalib_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${_kcalib_pcdir})
  set(KCALIB_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _kcalib_up /${_kcalib_pcdir} /)
  string(REGEX REPLACE "/$" "" _kcalib_up "${_kcalib_up}")
  set(KCALIB_PC_PREFIX "\${pcfiledir}/${_kcalib_up}")
endif()
foreach(_d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${_d}})
    set(KCALIB_PC_${_d} ${CMAKE_INSTALL_${_d}})
  else()
    set(KCALIB_PC_${_d} "\${prefix}/${CMAKE_INSTALL_${_d}}")
  endif()
endforeach()
foreach(_pc kcalib kcalib-export)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc DESTINATION ${_kcalib_pcdir})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kcalib)
