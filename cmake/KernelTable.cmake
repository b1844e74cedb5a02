# tavrine_read_kernel_table()
#
# Reads the kernel entries' tables: kernels/common/kernel_table.h (the
# bridge's entries) and kernels/common/model_kernel_table.h (those of
# tavrine_kernels.ops._model_kernels), and sets in the caller's scope
# TAVRINE_KERNEL_BASES and TAVRINE_MODEL_KERNEL_BASES (the kernel library
# base names of each, in table order), and for every base of either
# TAVRINE_KERNEL_SYMBOL_<base> (its library's one export) and
# TAVRINE_KERNEL_METHOD_<base> (the module function that calls it).
# The project configures again when a header changes.
include_guard(GLOBAL)

function(_tavrine_read_table file_name bases_variable)
  set(header "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../kernels/common/${file_name}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(READ "${header}" text)
  string(REPLACE "\\\n" " " text "${text}")
  # X(method, "format", base, symbol, ...: the rows, not the comment's legend.
  set(row "X\\(([a-z0-9_]+),[ ]+\"[A-Za-z]*\",[ ]+([a-z0-9_]+),[ ]+([a-z0-9_]+),")
  string(REGEX MATCHALL "${row}" rows "${text}")
  set(bases)
  foreach(match IN LISTS rows)
    string(REGEX REPLACE "${row}" "\\2" base "${match}")
    string(REGEX REPLACE "${row}" "\\3" symbol "${match}")
    string(REGEX REPLACE "${row}" "\\1" method "${match}")
    list(APPEND bases ${base})
    set(TAVRINE_KERNEL_SYMBOL_${base} ${symbol} PARENT_SCOPE)
    set(TAVRINE_KERNEL_METHOD_${base} ${method} PARENT_SCOPE)
  endforeach()
  list(LENGTH bases count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no kernel entries read from ${header}")
  endif()
  set(${bases_variable} ${bases} PARENT_SCOPE)
endfunction()

macro(tavrine_read_kernel_table)
  _tavrine_read_table(kernel_table.h TAVRINE_KERNEL_BASES)
  _tavrine_read_table(model_kernel_table.h TAVRINE_MODEL_KERNEL_BASES)
endmacro()
