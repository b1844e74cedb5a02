// Drives the Windows loader layer and the kernel directory code, built for
// Windows with the stand-in Python.h, and prints one line per scenario.
// argv[1] is a directory holding the probe libraries (see test_win32_loader.py).
#include <cstdio>
#include <string>

#include "kernel_libs/kernel_dir.h"

namespace {

using Probe = int (*)();

void set_dir(const std::string &dir) { tavrine::set_kernel_dir(nullptr, stub::str(dir.c_str())); }

void report(const char *scenario, const char *base, const char *symbol) {
  void *handle = tavrine::load_kernel_library(base);
  void *fn = handle ? tavrine::resolve_library_symbol(handle, symbol) : nullptr;
  if (fn) {
    std::printf("%s: %d%s\n", scenario, reinterpret_cast<Probe>(fn)(),
                PyErr_Occurred() ? " (exception pending)" : "");
  } else {
    std::printf("%s: %s: %s\n", scenario, stub::error_type->text, stub::error_message);
    if (stub::context_message[0]) std::printf("  after: %s\n", stub::context_message);
  }
  stub::context_message[0] = '\0';
  PyErr_Clear();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  set_dir(root + "/both");
  report("prefixed first", "probe", "tavrine_probe");
  set_dir(root + "/plain");
  report("plain second", "probe", "tavrine_probe");
  set_dir(root + "/tëst ünïcode");  // UTF-8, converted to UTF-16 by the loader
  report("non-ASCII directory", "probe", "tavrine_probe");
  set_dir(root + "/none");
  report("missing library", "probe", "tavrine_probe");
  set_dir(root + "/both");
  report("missing symbol", "probe", "tavrine_absent");
  std::string package_file = root + "/pkg\\__init__.py";
  stub::package_file = package_file.c_str();
  set_dir("");
  report("package directory", "probe", "tavrine_probe");
  return 0;
}
