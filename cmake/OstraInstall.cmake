# The installed layout and the Debian package (scripts/package). `cmake --install build --prefix P`
# lays out:
#   P/bin/ostra                   the program; its RUNPATH names P/lib/ostra
#   P/lib/ostra/                  private libraries: ONNX Runtime (loaded at first use) and the
#                                 GenICam plug-in
#   P/share/ostra/data/           the package data the program reads (weights manifest, the place
#                                 of the VAZUD training programs), found relative to P/bin/ostra
#   P/share/doc/ostra/            README and copyright notices
#   P/lib/systemd/system/ostra.service, P/lib/sysusers.d/ostra.conf, P/lib/udev/rules.d/...
# Nothing is downloaded after installation: weights come through `ostra models`.
set(OSTRA_INSTALL_PRIVATE_LIBDIR lib/ostra)

# Relative, so any prefix works; the dlopen of ONNX Runtime by its bare name also searches it.
# Linked in from the start: CMake would otherwise pad the build tree's empty RUNPATH with empty
# entries to rewrite it at install, and the loader reads an empty entry as the working folder.
set_target_properties(ostra_exe PROPERTIES INSTALL_RPATH "$ORIGIN/../${OSTRA_INSTALL_PRIVATE_LIBDIR}"
                                           BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS ostra_exe RUNTIME DESTINATION bin)
install(TARGETS ostra_genicam LIBRARY DESTINATION ${OSTRA_INSTALL_PRIVATE_LIBDIR})
# The file itself (libonnxruntime.so.1), never the unversioned link.
file(REAL_PATH ${OSTRA_ORT_DIR}/lib/libonnxruntime.so.1 _ort_lib)
install(FILES ${_ort_lib} DESTINATION ${OSTRA_INSTALL_PRIVATE_LIBDIR} RENAME libonnxruntime.so.1)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION share/ostra/data)
# Where the VAZUD training and preview programs are put (they are not part of this package).
install(DIRECTORY DESTINATION share/ostra/data/vazud/_train)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/ostra)
foreach(_notice LICENSE ThirdPartyNotices.txt)
  if(EXISTS ${OSTRA_ORT_DIR}/${_notice})
    install(FILES ${OSTRA_ORT_DIR}/${_notice} DESTINATION share/doc/ostra/onnxruntime)
  endif()
endforeach()

# The service unit names the installed program, so it is written at install time, when the
# prefix is known (the package's is /usr). Written straight to its place: two installs into
# different prefixes may run at once.
install(CODE "set(OSTRA_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/ostra.service.in\")")
install(CODE [[
  file(READ "${OSTRA_UNIT_TEMPLATE}" _unit)
  string(REPLACE "@OSTRA_BIN@" "${CMAKE_INSTALL_PREFIX}/bin/ostra" _unit "${_unit}")
  set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  message(STATUS "Installing: ${_dest}/ostra.service")
  file(MAKE_DIRECTORY "${_dest}")
  file(WRITE "${_dest}/ostra.service" "${_unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dest}/ostra.service")
]])
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME ostra.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-ostra-usb3vision.rules DESTINATION lib/udev/rules.d)

# The Debian package: `cpack -G DEB` in the build folder (scripts/package does it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "machine-vision inspection server for production lines")
set(CPACK_PACKAGE_DESCRIPTION
  "ostra takes an image of every product on a trigger, judges it OK, NG or ERROR with its\n\
inspection modules, sends the verdict to the PLC over Modbus TCP and keeps a per-product\n\
history. Runs as the service ostra.service (not enabled at installation).")
# Staged with DESTDIR, so the install step sees the real prefix (/usr) when it writes the unit.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(OSTRA_PACKAGE_MAINTAINER "ostra developers <ostra@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends follows whatever the program and its private libraries link, computed by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use useradd (passwd) when systemd-sysusers is not there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The installed copy and the package, each run from its own files (label install).
ostra_test(install SOURCES install/*.cpp DEPS ostra_core PkgConfig::CPPHTTPLIB LABELS install TIMEOUT 900)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_install PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                 OSTRA_CMAKE_COMMAND="${CMAKE_COMMAND}")
  target_include_directories(test_install PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_install ostra_exe ostra_genicam)
endif()
