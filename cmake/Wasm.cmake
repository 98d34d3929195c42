# Toolchain file of the WebAssembly build: emscripten as Debian installs it
# (or where EMSCRIPTEN names it), no threads, the host's exceptions kept.
#   cmake -S . -B build/wasm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/Wasm.cmake \
#         -DDIBKIT_WASM_PREFIX=<libpng and zlib for WebAssembly>
# scripts/wasm.sh does all of it, the libraries included.
if(DEFINED ENV{EMSCRIPTEN} AND EXISTS "$ENV{EMSCRIPTEN}/cmake/Modules/Platform/Emscripten.cmake")
  set(DIBKIT_EMSCRIPTEN_ROOT "$ENV{EMSCRIPTEN}")
else()
  find_program(DIBKIT_EMCC emcc REQUIRED)
  get_filename_component(DIBKIT_EMCC "${DIBKIT_EMCC}" REALPATH)
  get_filename_component(DIBKIT_EMSCRIPTEN_ROOT "${DIBKIT_EMCC}" DIRECTORY)
endif()
include("${DIBKIT_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake")

# Node runs the test programs. Emscripten's glue fetches its .wasm by path
# wherever fetch exists, which Node's own fetch cannot; reading the real
# file system (NODERAWFS, set on the test programs) serves them instead.
find_program(DIBKIT_NODE node REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${DIBKIT_NODE};--no-experimental-fetch"
    CACHE STRING "How test programs run" FORCE)

# The host catches a failed allocation and passes a row observer's exception
# on: exceptions must work (the filter itself is built without them). They
# are WebAssembly's own (Node 17 and later, every current browser): no
# JavaScript call around each call that may throw, which emscripten's
# JavaScript-based exceptions need, so smaller and faster code.
set(CMAKE_CXX_FLAGS_INIT "-fwasm-exceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fwasm-exceptions -sALLOW_MEMORY_GROWTH=1")
