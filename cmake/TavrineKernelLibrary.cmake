# tavrine_kernel_library(<base> <destination> <source>...)
#
# Adds one kernel library: lib<base>.so (.dll on Windows) from its sources,
# exporting only the symbol the kernel table (kernels/common/kernel_table.h)
# names for <base>, installed into <destination> inside the package. A
# library whose sources are CUDA (.cu) is built for TAVRINE_CUDA_ARCHITECTURES
# with the CUDA runtime linked statically, so that it needs only the driver at
# run time, with line information, and with nvcc's, the host compiler's and
# ptxas' warnings as errors. Spills and local memory are not ptxas errors:
# tests/test_cuda_kernels.py reads every kernel's stack and local memory on
# every architecture and allows none. The target is tavrine_<kind>_<base>,
# kind being host or cuda.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/KernelTable.cmake)

function(tavrine_kernel_library base destination)
  tavrine_read_kernel_table()
  set(symbol ${TAVRINE_KERNEL_SYMBOL_${base}})
  if(NOT symbol)
    message(FATAL_ERROR "${base} is not a kernel library base name of the kernel table")
  endif()
  set(sources ${ARGN})
  list(FILTER sources INCLUDE REGEX "\\.cu$")
  if(sources)
    set(kind cuda)
  else()
    set(kind host)
  endif()
  set(target tavrine_${kind}_${base})

  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../kernels/common")
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${base}
    PREFIX "lib"
    SUFFIX ".so"
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".dll")
  endif()

  if(kind STREQUAL "cuda")
    target_compile_features(${target} PRIVATE cuda_std_20)
    set_target_properties(${target} PROPERTIES
      CUDA_ARCHITECTURES "${TAVRINE_CUDA_ARCHITECTURES}"
      CUDA_RUNTIME_LIBRARY Static
      CUDA_EXTENSIONS OFF
      CUDA_VISIBILITY_PRESET hidden)
    # -lineinfo: source lines for compute-sanitizer and Nsight, no cost at run time.
    target_compile_options(${target} PRIVATE
      "$<$<COMPILE_LANGUAGE:CUDA>:-lineinfo>"
      "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:--Werror all-warnings>"
      "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:-Xcompiler -Wall,-Wextra,-Werror,-fno-exceptions,-fno-rtti>"
      "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:-Xptxas --warning-as-error>")
  elseif(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    # No exception can leave an extern "C" function: none is thrown or caught.
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -fno-exceptions -fno-rtti)
    if(NOT APPLE)
      target_link_libraries(${target} PRIVATE m)
    endif()
  endif()

  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The kernel's symbol is the library's only export: the statically linked
    # CUDA runtime stays hidden too.
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${kind}_${base}.map")
    file(WRITE "${map}" "{\n  global: ${symbol};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
  if(kind STREQUAL "cuda" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # The C library's first versions of what the CUDA runtime calls (see the
    # source), and the libraries that held them before glibc 2.34 as needed
    # ones, for the systems where they still do.
    target_sources(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../kernels/common/glibc_compat.cpp")
    target_link_options(${target} PRIVATE
      "LINKER:--push-state,--no-as-needed,-l:libdl.so.2,-l:libpthread.so.0,-l:librt.so.1,--pop-state")
  endif()

  # The sanitizers instrument host code; nvcc's device code has no runtime for them.
  if(TAVRINE_SANITIZE AND kind STREQUAL "host")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()

  install(TARGETS ${target} LIBRARY DESTINATION ${destination} RUNTIME DESTINATION ${destination})
endfunction()
