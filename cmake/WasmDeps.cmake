# libpng and zlib for the WebAssembly build, from DIBKIT_WASM_PREFIX (include/
# and lib/ as scripts/wasm.sh lays them out), as the same target name the
# native build gets from pkg-config. CMake's own search would look at the
# machine's libraries and headers, which are of the wrong architecture.
set(DIBKIT_WASM_PREFIX "" CACHE PATH "libpng and zlib compiled for WebAssembly")
if(NOT EXISTS "${DIBKIT_WASM_PREFIX}/lib/libpng16.a" OR NOT EXISTS "${DIBKIT_WASM_PREFIX}/lib/libz.a")
  message(FATAL_ERROR "DIBKIT_WASM_PREFIX (${DIBKIT_WASM_PREFIX}) holds no lib/libpng16.a and "
                      "lib/libz.a: scripts/wasm.sh builds them")
endif()
# pkg-config looks only at the prefix's own .pc files (stb's, which names a
# folder of stb's headers alone: never the machine's include folder, whose C
# library headers are not emscripten's).
set(ENV{PKG_CONFIG_LIBDIR} "${DIBKIT_WASM_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
add_library(PkgConfig::PNG INTERFACE IMPORTED)
target_include_directories(PkgConfig::PNG INTERFACE "${DIBKIT_WASM_PREFIX}/include")
target_link_libraries(PkgConfig::PNG INTERFACE
  "${DIBKIT_WASM_PREFIX}/lib/libpng16.a" "${DIBKIT_WASM_PREFIX}/lib/libz.a")
