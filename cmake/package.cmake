# What leaves the build tree: stripped binaries with their debug files beside them, the
# install rules that gather them, and the CPack set-up of the two zips (the release and its
# symbols).

# The zips' names say win32 or win64; scripts/package reads it from the cache.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(DNSGATE_PACKAGE_ARCH win64 CACHE INTERNAL "Architecture in the release zips' names")
else()
  set(DNSGATE_PACKAGE_ARCH win32 CACHE INTERNAL "Architecture in the release zips' names")
endif()

if(DNSGATE_PACKAGE_ARCH STREQUAL "win64")
  set(DNSGATE_PACKAGE_VIEWER "" CACHE FILEPATH
      "The 32-bit logview.exe (its .debug beside it) that the 64-bit release ships instead of logview64.exe")
  set(DNSGATE_PACKAGE_STAT "" CACHE FILEPATH
      "The 32-bit dnsgate-stat.exe (its .debug beside it) that the 64-bit release ships instead of dnsgate-stat64.exe")
endif()

# Two builds of one commit give the same bytes: no link time in the PE header, and no
# checkout or build folder in the paths that __FILE__ and the debug information hold.
# The later map is tried first, so the build folder, which may lie inside the sources, comes
# last.
add_compile_options(
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>
  $<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/>)
add_link_options(-Wl,--no-insert-timestamp)

# Makes target a shipped binary: the version resource, then after each link the debug
# information moves into <file>.debug and the binary itself is stripped and points to that
# file (a debug link, which debuggers follow). Everything in the build tree runs the
# stripped binary, so the tests run what ships.
function(dnsgate_ship target description)
  dnsgate_version_resource(${target} "${description}")
  set(binary $<TARGET_FILE:${target}>)
  # objcopy writes the time of day into the PE header it rewrites, or SOURCE_DATE_EPOCH when
  # set: 0, as the linker left it.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${binary} ${binary}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${binary}.debug ${binary}
    VERBATIM)
  # The 32-bit viewer serves 64-bit hosts as well (the ring's words and the window's messages
  # are the same for both), so a 64-bit release ships it in place of its own.
  if(target STREQUAL "logview" AND DNSGATE_PACKAGE_VIEWER)
    install(FILES ${DNSGATE_PACKAGE_VIEWER} DESTINATION . COMPONENT release)
    install(FILES ${DNSGATE_PACKAGE_VIEWER}.debug DESTINATION . COMPONENT symbols)
    return()
  endif()
  # So does the 32-bit status tool, which reads the live state of both widths.
  if(target STREQUAL "dnsgate_stat" AND DNSGATE_PACKAGE_STAT)
    install(FILES ${DNSGATE_PACKAGE_STAT} DESTINATION . COMPONENT release)
    install(FILES ${DNSGATE_PACKAGE_STAT}.debug DESTINATION . COMPONENT symbols)
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT release)
  install(FILES ${binary}.debug DESTINATION . COMPONENT symbols)
endfunction()

# The pages of docs/ that an operator reads, which the zips carry in docs\: they link only to
# each other (the package test checks it), so they read whole from the zip.
set(DNSGATE_OPERATOR_PAGES operating.md configuring.md tools.md live-state.md)

# What every zip of a release holds beside its binaries, the same bytes in both: the
# operator's guide as README.md (its settings table from cmake/settings.cmake), the operator's
# pages of docs/, the licence, and the on and off files of every setting.
function(dnsgate_release_documents)
  set(folder ${CMAKE_BINARY_DIR}/generated/package)
  dnsgate_settings_files(${folder}/settings)
  configure_file(${PROJECT_SOURCE_DIR}/package/README.md.in ${folder}/README.md @ONLY)
  install(FILES ${folder}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT release)
  list(TRANSFORM DNSGATE_OPERATOR_PAGES PREPEND ${PROJECT_SOURCE_DIR}/docs/ OUTPUT_VARIABLE pages)
  install(FILES ${pages} DESTINATION docs COMPONENT release)
endfunction()

# The zips, by CPack's ZIP generator: dnsgate-<version>-<arch>.zip and
# dnsgate-<version>-<arch>-symbols.zip, each holding the folder dnsgate-<version>. scripts/package sets SOURCE_DATE_EPOCH, which
# CPack writes as every entry's time.
function(dnsgate_package)
  dnsgate_release_documents()

  # Both widths' zips (and their symbols) unpack into one folder, dnsgate-<version>.
  set(folder dnsgate-${PROJECT_VERSION})
  set(base ${folder}-${DNSGATE_PACKAGE_ARCH})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME dnsgate)
  set(CPACK_PACKAGE_VENDOR "the dnsgate developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # The zips' one top folder is named for this; their file names come from the two below.
  set(CPACK_PACKAGE_FILE_NAME ${folder})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL release symbols)
  set(CPACK_ARCHIVE_RELEASE_FILE_NAME ${base})
  set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${base}-symbols)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_VERBATIM_VARIABLES ON)
  include(CPack)
endfunction()
