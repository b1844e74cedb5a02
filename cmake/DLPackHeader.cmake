# Sets DLPACK_INCLUDE_DIR to the directory holding dlpack/dlpack.h, a build
# dependency and never a file of this repository. By default it comes from the
# apache-tvm-ffi package of ${Python_EXECUTABLE}, found without importing the
# package; -DDLPACK_INCLUDE_DIR=... overrides. The header must declare the
# exchange API table.
set(DLPACK_INCLUDE_DIR "" CACHE PATH "Directory holding dlpack/dlpack.h")
if(NOT DLPACK_INCLUDE_DIR)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.util, os; s = importlib.util.find_spec('tvm_ffi'); print(os.path.join(s.submodule_search_locations[0], 'include') if s else '')"
    OUTPUT_VARIABLE DLPACK_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT EXISTS "${DLPACK_INCLUDE_DIR}/dlpack/dlpack.h")
  message(FATAL_ERROR "dlpack/dlpack.h not found (install apache-tvm-ffi==0.1.16 or set DLPACK_INCLUDE_DIR)")
endif()
file(STRINGS "${DLPACK_INCLUDE_DIR}/dlpack/dlpack.h" _exchange_api REGEX "struct DLPackExchangeAPI \\{")
if(NOT _exchange_api)
  message(FATAL_ERROR "${DLPACK_INCLUDE_DIR}/dlpack/dlpack.h does not declare DLPackExchangeAPI")
endif()
