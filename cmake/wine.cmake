# Test programs run under Wine in a prefix of the tests' own inside the build tree: neither a
# developer's own prefix nor the one scripts/setup prepares for trying things by hand is
# touched, and what a user sets there does not reach the tests. The first program that runs
# creates it (scripts/lib/wine-prefix) with the null graphics driver. The x64 tree that
# scripts/test builds beside the x86 one is given the same prefix, so both run under one Wine
# server.
set(DNSGATE_WINEPREFIX "${CMAKE_BINARY_DIR}/test-wineprefix" CACHE PATH "Wine prefix used to run test programs")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(CMAKE_HOST_UNIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# The Windows form of a path on the build host, as Wine's Z: drive shows it, for the
# arguments and environment of test programs.
function(dnsgate_wine_path out path)
  string(REPLACE "/" "\\" _windows "${path}")
  set(${out} "Z:${_windows}" PARENT_SCOPE)
endfunction()
