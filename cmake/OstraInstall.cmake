# The installed layout and the Debian package (scripts/package). `cmake --install build --prefix P`
# lays out:
#   P/bin/ostra                   the program; its RUNPATH names P/lib/ostra
#   P/lib/ostra/                  private libraries, each loaded at first use: ONNX Runtime,
#                                 the GenICam plug-in and the 1-D barcode plug-in
#   P/share/ostra/data/           the package data the program reads (weights manifest, the place
#                                 of the VAZUD training programs), found relative to P/bin/ostra
#   P/share/ostra/site.yaml.example  the start of a site file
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
if(TARGET ostra_barcode1d)
  install(TARGETS ostra_barcode1d LIBRARY DESTINATION ${OSTRA_INSTALL_PRIVATE_LIBDIR})
endif()
# The file itself (libonnxruntime.so.1), never the unversioned link.
file(REAL_PATH ${OSTRA_ORT_DIR}/lib/libonnxruntime.so.1 _ort_lib)
# A program of the build folder loads it from beside itself, as it does the plug-ins.
file(CREATE_LINK ${_ort_lib} ${CMAKE_BINARY_DIR}/libonnxruntime.so.1 SYMBOLIC)
install(FILES ${_ort_lib} DESTINATION ${OSTRA_INSTALL_PRIVATE_LIBDIR} RENAME libonnxruntime.so.1)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION share/ostra/data)
# The start of a site file; the service's folder for it (/etc/ostra) holds no file of the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/site.yaml.example DESTINATION share/ostra)
# Where the VAZUD training and preview programs are put (they are not part of this package).
install(DIRECTORY DESTINATION share/ostra/data/vazud/_train)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/ostra)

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

# The Debian package is made by scripts/package from this install (dpkg-deb, not CPack): it
# needs conffiles, a changelog, a man page and its Depends split from the plug-ins' Recommends.

# The installed copy and the package, each run from its own files (label install).
ostra_test(install SOURCES install/*.cpp DEPS ostra_core PkgConfig::CPPHTTPLIB LABELS install TIMEOUT 900)
if(OSTRA_BUILD_TESTS)
  target_compile_definitions(test_install PRIVATE OSTRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                                 OSTRA_CMAKE_COMMAND="${CMAKE_COMMAND}")
  target_include_directories(test_install PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_install ostra_exe ostra_genicam)
endif()
