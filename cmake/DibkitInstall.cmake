# `cmake --install` puts the host's C++ API and the C interface under the
# prefix: their public headers (with the filter's BmpHost.h, which the C++
# ones include, beside them), the four shared libraries, the dibkit command,
# a CMake package (find_package(dibkit) gives dibkit::host and dibkit::c) and
# a pkg-config file (dibkit.pc) for both. The
# installed libraries and the command find each other through a RUNPATH
# relative to where they lie, so a prefix works wherever it is moved and
# without LD_LIBRARY_PATH.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DIBKIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/dibkit")

# From the command's folder to the libraries' folder, both relative to the
# prefix, so the path holds for any prefix given at install time.
file(RELATIVE_PATH DIBKIT_BIN_TO_LIB "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(dibkit_bmp dibkit_kernel dibkit_host dibkit_c PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(dibkit PROPERTIES INSTALL_RPATH "$ORIGIN/${DIBKIT_BIN_TO_LIB}")
set_target_properties(dibkit_bmp PROPERTIES EXPORT_NAME bmp)
set_target_properties(dibkit_kernel PROPERTIES EXPORT_NAME kernel)
set_target_properties(dibkit_host PROPERTIES EXPORT_NAME host)
set_target_properties(dibkit_c PROPERTIES EXPORT_NAME c)

install(TARGETS dibkit_host dibkit_kernel dibkit_bmp dibkit_c EXPORT dibkitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS dibkit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/dibkit.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/dibkit_c.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/icons.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/ledger.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/png.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/records.h
  ${CMAKE_SOURCE_DIR}/host/include/dibkit/seam.h
  ${CMAKE_SOURCE_DIR}/API/Filters/Bmp/Include/BmpHost.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dibkit)

install(EXPORT dibkitTargets NAMESPACE dibkit:: DESTINATION ${DIBKIT_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/dibkitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/dibkitConfig.cmake INSTALL_DESTINATION ${DIBKIT_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/dibkitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/dibkitConfig.cmake ${CMAKE_BINARY_DIR}/dibkitConfigVersion.cmake
  DESTINATION ${DIBKIT_INSTALL_CMAKEDIR})

# The .pc file names its folders relative to where it lies, for the same
# reason as the RUNPATH.
file(RELATIVE_PATH DIBKIT_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" DIBKIT_PC_TO_PREFIX "${DIBKIT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/dibkit.pc.in ${CMAKE_BINARY_DIR}/dibkit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dibkit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
