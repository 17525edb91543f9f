# The version given to project() is the only one: the tools print it from a generated
# header, and every shipped binary carries it in a VERSIONINFO resource.

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/dnsgate_version.h
               @ONLY)
# Link this to a program that prints its version; it brings the generated header's folder.
add_library(dnsgate_version INTERFACE)
target_include_directories(dnsgate_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Compiles a VERSIONINFO resource into target with windres. The resource is an object
# library of its own, so the target's C++ options (-Wall and the like, which windres
# rejects) never reach the resource compiler.
function(dnsgate_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(DNSGATE_RC_FILE_TYPE VFT_DLL)
  elseif(type STREQUAL "EXECUTABLE")
    set(DNSGATE_RC_FILE_TYPE VFT_APP)
  else()
    message(FATAL_ERROR "dnsgate_version_resource: ${target} is neither a DLL nor a program")
  endif()
  set(DNSGATE_RC_DESCRIPTION "${description}")
  set(DNSGATE_RC_INTERNAL_NAME "${target}")
  # The file name is known only at generation time (OUTPUT_NAME, PREFIX, SUFFIX).
  set(DNSGATE_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  file(READ ${PROJECT_SOURCE_DIR}/cmake/version.rc.in template)
  string(CONFIGURE "${template}" configured @ONLY)
  set(rc ${CMAKE_BINARY_DIR}/generated/version/${target}.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${configured}")
  add_library(${target}_version_resource OBJECT ${rc})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version_resource>)
endfunction()
