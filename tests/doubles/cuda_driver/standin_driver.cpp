// A stand-in for the CUDA driver library: the thirteen entry points the bridge
// binds, with the published signatures, and controls for the tests (reached
// with ctypes on the same file, so both see one instance):
//   - a result code per entry point (0: behave normally),
//   - the current device, the value of each device attribute,
//   - an error name and description per code, or none,
// and records of what it was given: call counters per entry point, the last
// launch (configuration, attributes, parameter pointers and bytes), the last
// image, kernel lookup and unload, and every kernel attribute set.
//
// Images come in two kinds. A cubin (an ELF image, as nvcc -cubin writes it)
// is read as the driver reads it: its kernels are the entry functions of its
// symbol table, and each launch of one of them reads the parameters that the
// kernel's .nv.info section describes, reporting in the launch record a
// parameter array that does not hold them. Any other image is text up to its
// first NUL, and holds every kernel whose name appears in it; a test uses one
// where it needs an image that a compiler would not write (a NUL inside it, a
// size that a test chooses, names of any length).
// Compiled with STANDIN_LACKS_<entry point> the entry point is left out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "cubin/cuda_abi.h"
#include "cubin_reader.h"

using namespace tavrine;

#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

enum Entry {
#define STANDIN_ENTRY_ENUM(name, parameters) entry_##name,
  TAVRINE_CUDA_DRIVER_ENTRY_POINTS(STANDIN_ENTRY_ENUM)
#undef STANDIN_ENTRY_ENUM
  kEntryCount
};

const char *const entry_names[kEntryCount] = {
#define STANDIN_ENTRY_NAME(name, parameters) #name,
    TAVRINE_CUDA_DRIVER_ENTRY_POINTS(STANDIN_ENTRY_NAME)
#undef STANDIN_ENTRY_NAME
};

constexpr int kCudaErrorInvalidValue = 1;
constexpr int kCudaErrorOutOfMemory = 2;
constexpr int kCudaErrorInvalidImage = 200;
constexpr int kCudaErrorInvalidHandle = 400;
constexpr int kCudaErrorNotFound = 500;

constexpr int kMaxAttributes = 4;
constexpr int kMaxParams = standin::kMaxKernelParams;
constexpr int kMaxParamBytes = 64;
constexpr int kImageCapture = 1 << 17;
constexpr int kNameCapture = 1 << 13;
constexpr int kMaxKernelAttributes = 16;
constexpr int kMaxErrorTexts = 16;
constexpr int kErrorTextSize = 1024;
constexpr int kDeviceAttributes = 256;

}  // namespace

// What the stand-in was given; mirrored field by field in tests/support/fakes.py.
// Every scalar is 64-bit so that the layout has no padding.
struct StandinRecord {
  // the last cuLaunchKernelEx
  uint64_t grid[3];
  uint64_t block[3];
  uint64_t shared_mem_bytes;
  uint64_t stream;
  uint64_t attrs;  // the attribute list's address (0: null)
  uint64_t num_attrs;
  uint64_t function;
  uint64_t kernel_params;
  uint64_t extra;
  uint64_t attr_id[kMaxAttributes];
  uint8_t attr_value[kMaxAttributes][64];
  // The parameters read: for a kernel of a cubin, those its image describes
  // (up to kMaxParams, each up to kMaxParamBytes); for one of a text image,
  // the count and size set with standin_set_param_capture.
  uint64_t param_pointer[kMaxParams];
  uint8_t param_bytes[kMaxParams][kMaxParamBytes];
  int64_t kernel_param_count;  // as the image describes the kernel; -1: not known
  uint64_t kernel_param_size[kMaxParams];
  int64_t param_fault;        // ParamFault: why the array does not hold the parameters
  int64_t param_fault_index;  // the first parameter that it does not hold, or -1
  // the last cuLibraryLoadData
  uint64_t image_address;
  uint64_t image_length;    // as the driver sees it: a cubin's extent, a text up to its NUL
  uint64_t image_captured;  // bytes copied below (a text's NUL included)
  uint64_t image_is_cubin;
  uint8_t image_bytes[kImageCapture];
  uint64_t jit_options;
  uint64_t jit_option_values;
  uint64_t num_jit_options;
  uint64_t library_options;
  uint64_t library_option_values;
  uint64_t num_library_options;
  uint64_t library;  // the handle it made
  // the last cuLibraryGetKernel
  uint64_t kernel_library;
  uint64_t kernel;  // the handle it made
  char kernel_name[kNameCapture];
  // the last cuKernelGetFunction
  uint64_t function_made;
  // the last cuLibraryUnload
  uint64_t unloaded_library;
  // the last cuDeviceGetAttribute
  int64_t device_attribute;
  int64_t device_attribute_device;
  // the last cuInit
  uint64_t init_flags;
  // every cuKernelSetAttribute, in order
  uint64_t kernel_attribute_count;
  struct {
    int64_t attribute, value;
    uint64_t kernel;
    int64_t device;
  } kernel_attributes[kMaxKernelAttributes];
};

namespace {

struct ErrorText {
  int used;
  int code;
  const char *name;  // points into name_text, or null for none
  const char *description;
  char name_text[kErrorTextSize];
  char description_text[kErrorTextSize];
};

struct Kernel;

struct Library {
  uint64_t magic;
  const char *image;  // a text image: the caller's memory, read again by cuLibraryGetKernel
  uint8_t *cubin;     // a cubin: the stand-in's own copy of its bytes
  uint64_t cubin_size;
  Kernel *kernels;  // those it handed out, freed with it
  Library *next;    // every loaded library, for finding a launched function
};

struct Kernel {
  uint64_t magic;
  Library *library;
  Kernel *next;
  standin::KernelParams params;  // count -1 for a text image's kernel
  char function;                 // the CUfunction handle is this byte's address
};

/// Why a launch's parameter array does not hold the kernel's parameters.
enum ParamFault : int64_t {
  kParamsHeld = 0,
  kArrayUnreadable = 1,  // the array ends (or cannot be read) before this parameter's pointer
  kNullParam = 2,        // this parameter's pointer is null
  kValueUnreadable = 3,  // fewer than the parameter's size can be read at its pointer
};

constexpr uint64_t kLibraryMagic = 0x4c49425241525921;
constexpr uint64_t kKernelMagic = 0x4b45524e454c2121;

int results[kEntryCount];
int64_t calls[kEntryCount];
int current_device;
int device_attribute_values[kDeviceAttributes];
ErrorText error_texts[kMaxErrorTexts];
int param_count;
int param_size;
StandinRecord record;
Library *libraries;

/// Counts the call and returns its forced result (0: behave normally).
int enter(Entry entry) {
  ++calls[entry];
  return results[entry];
}

int entry_index(const char *name) {
  for (int i = 0; i < kEntryCount; ++i) {
    if (name && std::strcmp(name, entry_names[i]) == 0) return i;
  }
  return -1;
}

const ErrorText *error_text(int code) {
  for (const ErrorText &text : error_texts) {
    if (text.used && text.code == code) return &text;
  }
  return nullptr;
}

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

CUresult result_of(int code) { return static_cast<CUresult>(code); }

/// cuGetErrorName and cuGetErrorString: the text when there is one, else null
/// and CUDA_ERROR_INVALID_VALUE; a forced result is returned after the text is
/// written, so a caller that ignores results still sees it.
CUresult answer_error_text(Entry entry, CUresult error, const char **out, bool want_name) {
  int forced = enter(entry);
  const ErrorText *text = error_text(static_cast<int>(error));
  const char *found = text ? (want_name ? text->name : text->description) : nullptr;
  if (out) *out = found;
  if (forced) return result_of(forced);
  return result_of(found ? 0 : kCudaErrorInvalidValue);
}

/// The kernel whose function handle this is, or null for one that the
/// stand-in did not make (found by comparing addresses, never by reading them).
[[maybe_unused]] const Kernel *kernel_of(CUfunction function) {
  for (const Library *library = libraries; library; library = library->next) {
    for (const Kernel *kernel = library->kernels; kernel; kernel = kernel->next) {
      if (reinterpret_cast<const char *>(function) == &kernel->function) return kernel;
    }
  }
  return nullptr;
}

/// Reads a launch's parameters into the record: those the kernel's image
/// describes, reporting the first it cannot read, or (for a kernel of a text
/// image or an unknown handle) the count and size of standin_set_param_capture.
[[maybe_unused]] void read_params(const Kernel *kernel, void **kernel_params, StandinRecord &r) {
  std::memset(r.param_pointer, 0, sizeof r.param_pointer);
  std::memset(r.param_bytes, 0, sizeof r.param_bytes);
  std::memset(r.kernel_param_size, 0, sizeof r.kernel_param_size);
  r.param_fault = kParamsHeld;
  r.param_fault_index = -1;
  bool described = kernel && kernel->params.count >= 0;
  r.kernel_param_count = described ? kernel->params.count : -1;
  int count = described ? kernel->params.count : param_count;
  for (int i = 0; described && i < count && i < kMaxParams; ++i) {
    r.kernel_param_size[i] = kernel->params.size[i];
  }
  auto fault = [&r](ParamFault why, int i) {
    r.param_fault = why;
    r.param_fault_index = i;
  };
  for (int i = 0; i < count; ++i) {
    size_t size = described ? (i < kMaxParams ? kernel->params.size[i] : 0) : param_size;
    void *pointer = nullptr;
    if (!kernel_params || !standin::read_memory(&pointer, kernel_params + i, sizeof pointer)) {
      if (described) fault(kArrayUnreadable, i);
      return;
    }
    if (i < kMaxParams) r.param_pointer[i] = address_of(pointer);
    if (!pointer) {
      if (described) {
        fault(kNullParam, i);
        return;
      }
      continue;
    }
    uint8_t value[kMaxParamBytes];
    size_t kept = size < kMaxParamBytes ? size : kMaxParamBytes;
    bool readable = standin::read_memory(value, pointer, kept);
    // The rest of a larger parameter, read only to learn that it can be.
    for (size_t at = kept; readable && at < size; at += kMaxParamBytes) {
      size_t part = size - at < kMaxParamBytes ? size - at : kMaxParamBytes;
      uint8_t scratch[kMaxParamBytes];
      readable = standin::read_memory(scratch, static_cast<const char *>(pointer) + at, part);
    }
    if (!readable) {
      if (described) fault(kValueUnreadable, i);
      return;
    }
    if (i < kMaxParams) std::memcpy(r.param_bytes[i], value, kept);
  }
}

}  // namespace

// ---- controls ------------------------------------------------------------------

/// Puts everything back as it was when the library was loaded.
STANDIN_API void standin_reset(void) {
  std::memset(results, 0, sizeof results);
  std::memset(calls, 0, sizeof calls);
  current_device = 0;
  std::memset(device_attribute_values, 0, sizeof device_attribute_values);
  std::memset(error_texts, 0, sizeof error_texts);
  param_count = 0;
  param_size = 0;
  std::memset(&record, 0, sizeof record);
}

/// The result an entry point returns from now on (0: behave normally); -1 for
/// an unknown name.
STANDIN_API int standin_set_result(const char *entry, int code) {
  int i = entry_index(entry);
  if (i < 0) return -1;
  results[i] = code;
  return 0;
}

/// How often an entry point was called; -1 for an unknown name.
STANDIN_API int64_t standin_calls(const char *entry) {
  int i = entry_index(entry);
  return i < 0 ? -1 : calls[i];
}

STANDIN_API void standin_set_device(int device) { current_device = device; }

STANDIN_API int standin_set_device_attribute(int attribute, int value) {
  if (attribute < 0 || attribute >= kDeviceAttributes) return -1;
  device_attribute_values[attribute] = value;
  return 0;
}

/// The name and description of a code; null for none. Texts are cut to 1023
/// bytes. -1 when the table is full.
STANDIN_API int standin_set_error_text(int code, const char *name, const char *description) {
  ErrorText *slot = const_cast<ErrorText *>(error_text(code));
  for (int i = 0; !slot && i < kMaxErrorTexts; ++i) {
    if (!error_texts[i].used) slot = &error_texts[i];
  }
  if (!slot) return -1;
  *slot = ErrorText{};
  slot->used = 1;
  slot->code = code;
  if (name) {
    std::strncpy(slot->name_text, name, kErrorTextSize - 1);
    slot->name = slot->name_text;
  }
  if (description) {
    std::strncpy(slot->description_text, description, kErrorTextSize - 1);
    slot->description = slot->description_text;
  }
  return 0;
}

/// How much of the kernel parameters each launch records: the first `count`
/// pointers of the array, and `size` bytes of what each points to.
STANDIN_API int standin_set_param_capture(int count, int size) {
  if (count < 0 || count > kMaxParams || size < 0 || size > kMaxParamBytes) return -1;
  param_count = count;
  param_size = size;
  return 0;
}

STANDIN_API const StandinRecord *standin_record(void) { return &record; }

/// Reads a cubin as cuLibraryLoadData and cuLibraryGetKernel do: 1 when it
/// defines the kernel, with its parameter count (-1: not described) in `count`
/// and up to `capacity` parameter sizes in `sizes`; 0 when it does not; -1
/// when the image is not a readable cubin.
STANDIN_API int standin_describe_kernel(const void *image, const char *name, int32_t *count,
                                        uint32_t *sizes, int capacity) {
  uint64_t size = 0;
  uint8_t *cubin = image ? standin::copy_elf_image(image, &size) : nullptr;
  if (!cubin) return -1;
  standin::KernelParams params;
  bool found = standin::find_kernel(cubin, size, name, &params);
  std::free(cubin);
  if (!found) return 0;
  *count = params.count;
  for (int i = 0; i < capacity && i < params.count && i < kMaxParams; ++i) sizes[i] = params.size[i];
  return 1;
}

STANDIN_API uint64_t standin_record_size(void) { return sizeof(StandinRecord); }

// ---- the driver's entry points -------------------------------------------------

#ifndef STANDIN_LACKS_cuInit
STANDIN_API CUresult cuInit(unsigned int flags) {
  record.init_flags = flags;
  return result_of(enter(entry_cuInit));
}
static_assert(std::is_same_v<decltype(cuInit), cuInit_fn>);
#endif

#ifndef STANDIN_LACKS_cuLibraryLoadData
STANDIN_API CUresult cuLibraryLoadData(CUlibrary *library, const void *code,
                                       CUjit_option *jit_options, void **jit_option_values,
                                       unsigned int num_jit_options,
                                       CUlibraryOption *library_options,
                                       void **library_option_values,
                                       unsigned int num_library_options) {
  int forced = enter(entry_cuLibraryLoadData);
  const char *image = static_cast<const char *>(code);
  bool is_cubin = image && standin::has_elf_magic(image);
  uint64_t cubin_size = 0;
  uint8_t *cubin = is_cubin ? standin::copy_elf_image(image, &cubin_size) : nullptr;
  record.image_address = address_of(code);
  record.image_is_cubin = is_cubin;
  if (is_cubin) {
    record.image_length = cubin_size;
    record.image_captured = cubin_size < kImageCapture ? cubin_size : kImageCapture;
    if (cubin) std::memcpy(record.image_bytes, cubin, record.image_captured);
  } else {
    record.image_length = image ? std::strlen(image) : 0;
    record.image_captured = image ? (record.image_length < kImageCapture ? record.image_length + 1
                                                                         : kImageCapture)
                                  : 0;
    if (image) std::memcpy(record.image_bytes, image, record.image_captured);
  }
  record.jit_options = address_of(jit_options);
  record.jit_option_values = address_of(jit_option_values);
  record.num_jit_options = num_jit_options;
  record.library_options = address_of(library_options);
  record.library_option_values = address_of(library_option_values);
  record.num_library_options = num_library_options;
  record.library = 0;
  CUresult refused = CUDA_SUCCESS;
  if (forced) {
    refused = result_of(forced);
  } else if (!library || !image) {
    refused = result_of(kCudaErrorInvalidValue);
  } else if (is_cubin && !cubin) {
    refused = result_of(kCudaErrorInvalidImage);  // ELF magic, but not a readable image
  }
  auto *made = refused ? nullptr : static_cast<Library *>(std::malloc(sizeof(Library)));
  if (!refused && !made) refused = result_of(kCudaErrorOutOfMemory);
  if (refused) {
    std::free(cubin);
    return refused;
  }
  *made = Library{kLibraryMagic, is_cubin ? nullptr : image, cubin, cubin_size, nullptr, libraries};
  libraries = made;
  *library = reinterpret_cast<CUlibrary>(made);
  record.library = address_of(made);
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuLibraryLoadData), cuLibraryLoadData_fn>);
#endif

#ifndef STANDIN_LACKS_cuLibraryUnload
STANDIN_API CUresult cuLibraryUnload(CUlibrary library) {
  int forced = enter(entry_cuLibraryUnload);
  record.unloaded_library = address_of(library);
  if (forced) return result_of(forced);
  auto *unloaded = reinterpret_cast<Library *>(library);
  if (!unloaded || unloaded->magic != kLibraryMagic) return result_of(kCudaErrorInvalidHandle);
  unloaded->magic = 0;
  for (Library **link = &libraries; *link; link = &(*link)->next) {
    if (*link == unloaded) {
      *link = unloaded->next;
      break;
    }
  }
  std::free(unloaded->cubin);
  for (Kernel *kernel = unloaded->kernels; kernel;) {
    Kernel *next = kernel->next;
    kernel->magic = 0;
    std::free(kernel);
    kernel = next;
  }
  std::free(unloaded);
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuLibraryUnload), cuLibraryUnload_fn>);
#endif

#ifndef STANDIN_LACKS_cuLibraryGetKernel
STANDIN_API CUresult cuLibraryGetKernel(CUkernel *kernel, CUlibrary library, const char *name) {
  int forced = enter(entry_cuLibraryGetKernel);
  record.kernel_library = address_of(library);
  record.kernel = 0;
  std::memset(record.kernel_name, 0, sizeof record.kernel_name);
  if (name) std::strncpy(record.kernel_name, name, sizeof record.kernel_name - 1);
  if (forced) return result_of(forced);
  auto *owner = reinterpret_cast<Library *>(library);
  if (!kernel || !name || !owner || owner->magic != kLibraryMagic) {
    return result_of(kCudaErrorInvalidHandle);
  }
  standin::KernelParams params{};
  params.count = -1;
  bool found = owner->cubin ? standin::find_kernel(owner->cubin, owner->cubin_size, name, &params)
                            : std::strstr(owner->image, name) != nullptr;
  if (!found) return result_of(kCudaErrorNotFound);
  auto *made = static_cast<Kernel *>(std::malloc(sizeof(Kernel)));
  if (!made) return result_of(kCudaErrorOutOfMemory);
  *made = Kernel{kKernelMagic, owner, owner->kernels, params, 0};
  owner->kernels = made;
  *kernel = reinterpret_cast<CUkernel>(made);
  record.kernel = address_of(made);
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuLibraryGetKernel), cuLibraryGetKernel_fn>);
#endif

#ifndef STANDIN_LACKS_cuKernelGetFunction
STANDIN_API CUresult cuKernelGetFunction(CUfunction *function, CUkernel kernel) {
  int forced = enter(entry_cuKernelGetFunction);
  record.function_made = 0;
  if (forced) return result_of(forced);
  auto *found = reinterpret_cast<Kernel *>(kernel);
  if (!function || !found || found->magic != kKernelMagic) {
    return result_of(kCudaErrorInvalidHandle);
  }
  *function = reinterpret_cast<CUfunction>(&found->function);
  record.function_made = address_of(*function);
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuKernelGetFunction), cuKernelGetFunction_fn>);
#endif

#ifndef STANDIN_LACKS_cuLaunchKernelEx
STANDIN_API CUresult cuLaunchKernelEx(const CUlaunchConfig *config, CUfunction function,
                                      void **kernel_params, void **extra) {
  int forced = enter(entry_cuLaunchKernelEx);
  StandinRecord &r = record;
  std::memset(r.grid, 0, sizeof r.grid);
  r.function = address_of(function);
  r.kernel_params = address_of(kernel_params);
  r.extra = address_of(extra);
  if (config) {
    r.grid[0] = config->gridDimX;
    r.grid[1] = config->gridDimY;
    r.grid[2] = config->gridDimZ;
    r.block[0] = config->blockDimX;
    r.block[1] = config->blockDimY;
    r.block[2] = config->blockDimZ;
    r.shared_mem_bytes = config->sharedMemBytes;
    r.stream = address_of(config->hStream);
    r.attrs = address_of(config->attrs);
    r.num_attrs = config->numAttrs;
    std::memset(r.attr_id, 0, sizeof r.attr_id);
    std::memset(r.attr_value, 0, sizeof r.attr_value);
    for (unsigned int i = 0; config->attrs && i < config->numAttrs && i < kMaxAttributes; ++i) {
      r.attr_id[i] = static_cast<uint64_t>(config->attrs[i].id);
      std::memcpy(r.attr_value[i], &config->attrs[i].value, sizeof config->attrs[i].value);
    }
  }
  read_params(kernel_of(function), kernel_params, r);
  if (forced) return result_of(forced);
  if (!config || !function) return result_of(kCudaErrorInvalidValue);
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuLaunchKernelEx), cuLaunchKernelEx_fn>);
#endif

#ifndef STANDIN_LACKS_cuKernelSetAttribute
STANDIN_API CUresult cuKernelSetAttribute(CUfunction_attribute attribute, int value,
                                          CUkernel kernel, CUdevice device) {
  int forced = enter(entry_cuKernelSetAttribute);
  if (record.kernel_attribute_count < kMaxKernelAttributes) {
    auto &entry = record.kernel_attributes[record.kernel_attribute_count++];
    entry.attribute = attribute;
    entry.value = value;
    entry.kernel = address_of(kernel);
    entry.device = device;
  }
  return result_of(forced);
}
static_assert(std::is_same_v<decltype(cuKernelSetAttribute), cuKernelSetAttribute_fn>);
#endif

#ifndef STANDIN_LACKS_cuFuncSetAttribute
STANDIN_API CUresult cuFuncSetAttribute(CUfunction, CUfunction_attribute, int) {
  return result_of(enter(entry_cuFuncSetAttribute));
}
static_assert(std::is_same_v<decltype(cuFuncSetAttribute), cuFuncSetAttribute_fn>);
#endif

#ifndef STANDIN_LACKS_cuFuncGetAttribute
STANDIN_API CUresult cuFuncGetAttribute(int *value, CUfunction_attribute, CUfunction) {
  if (value) *value = 0;
  return result_of(enter(entry_cuFuncGetAttribute));
}
static_assert(std::is_same_v<decltype(cuFuncGetAttribute), cuFuncGetAttribute_fn>);
#endif

#ifndef STANDIN_LACKS_cuCtxGetDevice
STANDIN_API CUresult cuCtxGetDevice(CUdevice *device) {
  int forced = enter(entry_cuCtxGetDevice);
  if (forced) return result_of(forced);
  if (!device) return result_of(kCudaErrorInvalidValue);
  *device = current_device;
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuCtxGetDevice), cuCtxGetDevice_fn>);
#endif

#ifndef STANDIN_LACKS_cuDeviceGetAttribute
STANDIN_API CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute attribute,
                                          CUdevice device) {
  int forced = enter(entry_cuDeviceGetAttribute);
  record.device_attribute = attribute;
  record.device_attribute_device = device;
  if (forced) return result_of(forced);
  int index = static_cast<int>(attribute);
  if (!value || index < 0 || index >= kDeviceAttributes) return result_of(kCudaErrorInvalidValue);
  *value = device_attribute_values[index];
  return CUDA_SUCCESS;
}
static_assert(std::is_same_v<decltype(cuDeviceGetAttribute), cuDeviceGetAttribute_fn>);
#endif

#ifndef STANDIN_LACKS_cuGetErrorName
STANDIN_API CUresult cuGetErrorName(CUresult error, const char **name) {
  return answer_error_text(entry_cuGetErrorName, error, name, true);
}
static_assert(std::is_same_v<decltype(cuGetErrorName), cuGetErrorName_fn>);
#endif

#ifndef STANDIN_LACKS_cuGetErrorString
STANDIN_API CUresult cuGetErrorString(CUresult error, const char **description) {
  return answer_error_text(entry_cuGetErrorString, error, description, false);
}
static_assert(std::is_same_v<decltype(cuGetErrorString), cuGetErrorString_fn>);
#endif
