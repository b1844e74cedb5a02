// Where kernel libraries are found: the override set by _set_kernel_dir, else
// the directory of the tavrine_kernels package.
#include <cstdio>
#include <cstring>

#include "kernel_libs/kernel_dir.h"

namespace tavrine {
namespace {

constexpr size_t kPathCapacity = 1024;  // bytes, the terminating NUL included

char kernel_dir_override[kPathCapacity];  // empty: no override

/// Writes the package directory (the text of tavrine_kernels.__file__ before
/// its last separator) into `dir`; returns its length, or -1 with an exception.
int find_package_dir(char (&dir)[kPathCapacity]) {
  int result = -1;
  const char *text, *separator;
  size_t length;
  PyObject *file = nullptr;
  PyObject *package = PyImport_ImportModule("tavrine_kernels");
  if (!package) goto done;
  file = PyObject_GetAttrString(package, "__file__");
  if (!file) goto done;
  text = PyUnicode_AsUTF8(file);
  if (!text) goto done;
  // The later of the last slash and the last backslash, found in one pass
  // (ordering two pointers is defined only when both point into the text).
  separator = nullptr;
  for (const char *c = text; *c; ++c) {
    if (*c == '/' || *c == '\\') separator = c;
  }
  if (!separator) {
    PyErr_Format(PyExc_RuntimeError,
                 "Cannot locate the kernel directory: tavrine_kernels.__file__ %R "
                 "has no directory separator", file);
    goto done;
  }
  length = static_cast<size_t>(separator - text);
  if (length >= kPathCapacity) {
    PyErr_Format(PyExc_RuntimeError,
                 "Cannot locate the kernel directory: the directory of "
                 "tavrine_kernels.__file__ %R is %zu bytes long, more than %zu",
                 file, length, kPathCapacity - 1);
    goto done;
  }
  std::memcpy(dir, text, length);
  dir[length] = '\0';
  result = static_cast<int>(length);

done:
  Py_XDECREF(file);
  Py_XDECREF(package);
  return result;
}

/// Opens one candidate, formatted into `path`. A candidate that does not fit
/// the buffer is refused rather than opened cut, since the cut path may name
/// another library; the message shows the cut text.
void *open_candidate(char (&path)[kPathCapacity], const char *format, int dir_length,
                     const char *dir, const char *base_name) {
  int written = std::snprintf(path, kPathCapacity, format, dir_length, dir, base_name,
                              kLibrarySuffix);
  if (written < 0 || static_cast<size_t>(written) >= kPathCapacity) {
    return refuse_cut_kernel_path(path);
  }
  return open_kernel_library(path);
}

}  // namespace

/// _set_kernel_dir(path: str) -> None
PyObject *set_kernel_dir(PyObject *, PyObject *args) {
  const char *path;
  if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
  size_t length = std::strlen(path);
  if (length >= kPathCapacity) {
    PyErr_SetString(PyExc_ValueError, "kernel dir path too long");
    return nullptr;
  }
  std::memcpy(kernel_dir_override, path, length + 1);
  Py_RETURN_NONE;
}

void *load_kernel_library(const char *base_name) {
  // The directory is copied for this call, the override too: Python code run
  // while the first candidate fails (a finaliser, another thread) may set a
  // new override, and both candidates must name the same directory.
  char dir[kPathCapacity];
  int dir_length;
  if (kernel_dir_override[0] != '\0') {
    size_t length = std::strlen(kernel_dir_override);
    std::memcpy(dir, kernel_dir_override, length + 1);
    dir_length = static_cast<int>(length);
  } else {
    dir_length = find_package_dir(dir);
    if (dir_length < 0) return nullptr;
  }

  char path[kPathCapacity];
  void *handle = open_candidate(path, "%.*s/lib%s%s", dir_length, dir, base_name);
  if (handle) return handle;
  // The first candidate's failure is taken out (no exception is pending while
  // the second is tried) and, should the second fail too, shown with its
  // failure: often the first is the file there, and says what is wrong with it.
  PyObject *first_failure = take_raised_exception();
  handle = open_candidate(path, "%.*s/%s%s", dir_length, dir, base_name);
  if (handle) {
    Py_XDECREF(first_failure);
    return handle;
  }
  chain_earlier(first_failure);
  return nullptr;
}

}  // namespace tavrine
