# Header-only Debian packages (CLI11, nlohmann/json, toml++) live under /usr/include. A cross build
# searches only the target's tree and cannot use the packages' CMake files; putting /usr/include
# itself on its include path would hide the target's C library behind the build machine's. It gets
# a copy of each library's own header folder instead.
function(brannoc_host_headers target folder header)
  find_path(_dir ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _dir)
    message(FATAL_ERROR "${header} not found in /usr/include: see scripts/install-deps.sh")
  endif()
  set(copy ${CMAKE_BINARY_DIR}/host-headers/${target})
  file(COPY ${_dir}/${folder} DESTINATION ${copy})
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${copy})
  unset(_dir CACHE)
endfunction()
