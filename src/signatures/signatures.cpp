// tavrine_kernels.ops._signatures: the call signatures that the checks of
// tavrine_kernels.ops have passed, so that a later call with the same
// signature skips them.
//
// A signature is what the checks read of a call's arguments: for each tensor
// its type, dtype, device, shape, strides and negative bit, which other
// argument is the same object or starts at the same address; for each int its
// value; where None stands. It says nothing of the values a tensor holds (the
// ops test those on every call) nor of the data addresses themselves, so one
// signature serves every call of a model layer whatever its tensors. What
// else the checks read stands outside it and is watched: a served type that
// has changed since (an attribute set on it) is asked about again, and while
// a torch function mode is on, or a tensor requires grad in grad mode, a call
// has no signature (the checks and autograd see it as it is).
//
// The records are kept per slot (one per ops function), a few each, the
// oldest replaced; all under the GIL, process-wide, never reset.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlpack/dlpack.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrine_signatures {
namespace {

constexpr int kSlots = 16;
constexpr int kKept = 32;  // signatures kept per slot
constexpr int kMaxArguments = 12;
constexpr int kMaxDims = 8;
constexpr int kMaxTypes = 4;
// Words of one tensor: head, dtype, dtype object, device, relations, then the
// shape and the strides; an int takes two, None one.
constexpr int kTensorHeadWords = 5;
constexpr int kTensorWords = kTensorHeadWords + 2 * kMaxDims;
constexpr int kMaxWords = kMaxArguments * kTensorWords;  // no argument takes more

enum Kind : uint64_t { kNone = 0, kInt = 1, kTensor = 2 };

struct Record {
  PyObject *signature;  // bytes
  PyObject *result;     // what the checks gave, handed back on a match
  uint64_t hash;        // of the signature's words, compared first
};

struct Slot {
  Record kept[kKept];
  int next;  // the record replaced next
};

// Set by setup(): the exchange table of the tensor types served; the types
// themselves (exact types only: a subclass is left to the checks), each with
// the version tag it had when last found served; the question asked of a type
// whose tag has changed; the queries of grad mode and torch function modes;
// the negative-bit method.
const DLPackExchangeAPI *g_api;
PyTypeObject *g_types[kMaxTypes];
unsigned int g_type_tags[kMaxTypes];
int g_type_count;
PyObject *g_serves;
PyObject *g_is_grad_enabled;
PyObject *g_is_mode_enabled;
PyObject *g_is_neg;
PyObject *g_storage_offset;  // the tensor type's storage_offset method
PyObject *g_requires_grad_name;
PyObject *g_dtype_name;
Slot g_slots[kSlots];

constexpr char kCapsuleName[] = "dlpack_exchange_api";

/// setup(exchange_api, types, serves, is_grad_enabled, is_mode_enabled,
/// is_neg): what lookup() needs of the tensor library. exchange_api is the
/// types' table, a capsule named "dlpack_exchange_api"; serves(type) says
/// whether a type still is served after it has changed. The first type's
/// storage_offset method is kept too (see has_memory). Called once, before
/// the first lookup; called again with the same table and types it does
/// nothing.
PyObject *setup(PyObject *, PyObject *args) {
  PyObject *payload, *types, *serves, *is_grad_enabled, *is_mode_enabled, *is_neg;
  if (!PyArg_ParseTuple(args, "OO!OOOO:setup", &payload, &PyTuple_Type, &types, &serves,
                        &is_grad_enabled, &is_mode_enabled, &is_neg)) {
    return nullptr;
  }
  if (!PyCapsule_IsValid(payload, kCapsuleName)) {
    PyErr_SetString(PyExc_TypeError,
                    "setup: exchange_api must be a capsule named \"dlpack_exchange_api\"");
    return nullptr;
  }
  auto *table =
      static_cast<const DLPackExchangeAPI *>(PyCapsule_GetPointer(payload, kCapsuleName));
  if (!table) return nullptr;
  Py_ssize_t count = PyTuple_GET_SIZE(types);
  if (g_api) {
    // Once per process: the records name the types by their place in the
    // tuple. The same setup again (a reloaded module) changes nothing.
    bool same = table == g_api && count == g_type_count;
    for (Py_ssize_t i = 0; same && i < count; ++i) {
      same = PyTuple_GET_ITEM(types, i) == reinterpret_cast<PyObject *>(g_types[i]);
    }
    if (same) Py_RETURN_NONE;
    PyErr_SetString(PyExc_RuntimeError, "setup: done already, with other tables or types");
    return nullptr;
  }
  if (count < 1 || count > kMaxTypes) {
    PyErr_Format(PyExc_ValueError, "setup: types must hold 1 to %d types", kMaxTypes);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyType_Check(PyTuple_GET_ITEM(types, i))) {
      PyErr_SetString(PyExc_TypeError, "setup: types must hold types");
      return nullptr;
    }
  }
  if (!PyCallable_Check(serves) || !PyCallable_Check(is_grad_enabled) ||
      !PyCallable_Check(is_mode_enabled) || !PyCallable_Check(is_neg)) {
    PyErr_SetString(PyExc_TypeError,
                    "setup: serves, is_grad_enabled, is_mode_enabled and is_neg must be callables");
    return nullptr;
  }
  if (table->header.version.major != DLPACK_MAJOR_VERSION ||
      !table->dltensor_from_py_object_no_sync) {
    PyErr_SetString(PyExc_ValueError,
                    "setup: exchange_api must be of the DLPack major version of this build and "
                    "provide dltensor_from_py_object_no_sync");
    return nullptr;
  }
  PyObject *storage_offset = PyObject_GetAttrString(PyTuple_GET_ITEM(types, 0), "storage_offset");
  if (!storage_offset) return nullptr;
  if (!PyCallable_Check(storage_offset)) {
    Py_DECREF(storage_offset);
    PyErr_SetString(PyExc_TypeError, "setup: the first type's storage_offset must be callable");
    return nullptr;
  }
  PyObject *requires_grad = PyUnicode_InternFromString("requires_grad");
  PyObject *dtype = PyUnicode_InternFromString("dtype");
  if (!requires_grad || !dtype) {
    Py_XDECREF(requires_grad);
    Py_XDECREF(dtype);
    Py_DECREF(storage_offset);
    return nullptr;
  }
  // Everything is kept for the life of the process (the capsule's owner, the
  // tensor type, outlives every call). A tag of 0 is no tag: the first lookup
  // asks serves() about the type.
  for (Py_ssize_t i = 0; i < count; ++i) {
    g_types[i] = reinterpret_cast<PyTypeObject *>(Py_NewRef(PyTuple_GET_ITEM(types, i)));
    g_type_tags[i] = 0;
  }
  g_type_count = static_cast<int>(count);
  g_serves = Py_NewRef(serves);
  g_is_grad_enabled = Py_NewRef(is_grad_enabled);
  g_is_mode_enabled = Py_NewRef(is_mode_enabled);
  g_is_neg = Py_NewRef(is_neg);
  g_storage_offset = storage_offset;
  g_requires_grad_name = requires_grad;
  g_dtype_name = dtype;
  g_api = table;
  Py_RETURN_NONE;
}

/// 1 when `answer` is true, 0 when false, -1 on an error (answer null).
int truth(PyObject *answer) {
  if (!answer) return -1;
  int value = answer == Py_True ? 1 : answer == Py_False ? 0 : PyObject_IsTrue(answer);
  Py_DECREF(answer);
  return value;
}

// ---- memory and overlap -----------------------------------------------------------------

/// Bytes of one element (sub-byte types take a whole byte each).
int64_t element_bytes(const DLTensor &view) {
  int64_t bits = int64_t(view.dtype.bits) * view.dtype.lanes;
  return bits < 8 ? 1 : bits / 8;
}

bool has_elements(const DLTensor &view) {
  for (int d = 0; d < view.ndim; ++d) {
    if (view.shape[d] == 0) return false;
  }
  return true;
}

int64_t stride_at(const DLTensor &view, int d) {
  if (view.strides) return view.strides[d];
  int64_t stride = 1;
  for (int e = view.ndim - 1; e > d; --e) stride *= view.shape[e];
  return stride;
}

uintptr_t start_of(const DLTensor &view) {
  return reinterpret_cast<uintptr_t>(view.data) + uintptr_t(view.byte_offset);
}

// Below this data address a tensor's storage may have no memory; at or above
// it, it has: the address is the storage's own plus the view's byte offset,
// and no storage reaches 16 TiB, so a storage without memory (address 0)
// never puts a view's data this high.
constexpr uintptr_t kSurelyBacked = uintptr_t(1) << 44;

/// Whether the storage behind `object` (viewed as `view`, with elements) has
/// memory: 1 when it has, 0 when it was freed or resized to 0 bytes, -1 on an
/// error. The tensor library gives the data address of a view as its
/// storage's address plus the view's offset, so a freed storage shows up as
/// a data address equal to that offset (0 only when the offset is 0).
int has_memory(PyObject *object, const DLTensor &view) {
  const uintptr_t start = start_of(view);
  if (start >= kSurelyBacked) return 1;
  PyObject *offset_object = PyObject_Vectorcall(g_storage_offset, &object, 1, nullptr);
  if (!offset_object) return -1;
  long long offset = PyLong_AsLongLong(offset_object);
  Py_DECREF(offset_object);
  if (offset == -1 && PyErr_Occurred()) return -1;
  return start != uintptr_t(offset) * uintptr_t(element_bytes(view));
}

/// The bytes [low, high) a view with elements spans.
struct Span {
  uintptr_t low, high;
};

Span span_of(const DLTensor &view) {
  const int64_t size = element_bytes(view);
  int64_t below = 0, above = 0;
  for (int d = 0; d < view.ndim; ++d) {
    int64_t reach = (view.shape[d] - 1) * stride_at(view, d) * size;
    if (reach < 0) below += reach; else above += reach;
  }
  const uintptr_t start = start_of(view);
  return {start + uintptr_t(below), start + uintptr_t(above) + uintptr_t(size)};
}

bool spans_meet(const Span &a, const Span &b) { return a.low < b.high && b.low < a.high; }

/// A view as evenly spaced runs of contiguous bytes: `run` bytes at `start`
/// plus every combination of steps[i] * k, 0 <= k < counts[i]. Dimensions of
/// extent 1 are dropped, and a dimension that continues the one inside it
/// is merged into it.
struct Runs {
  int64_t start, run;
  int64_t counts[kMaxDims], steps[kMaxDims];
  int dims = 0;
};

Runs runs_of(const DLTensor &view) {
  const int64_t size = element_bytes(view);
  Runs r{int64_t(start_of(view)), size, {}, {}, 0};
  int64_t extent[kMaxDims], step[kMaxDims];
  int n = 0;
  for (int d = 0; d < view.ndim; ++d) {
    if (view.shape[d] == 1) continue;
    extent[n] = view.shape[d];
    step[n] = stride_at(view, d) * size;
    ++n;
  }
  // Innermost first: a dimension of step `run` extends the run.
  int d = n - 1;
  while (d >= 0 && step[d] == r.run) {
    r.run *= extent[d];
    --d;
  }
  for (int e = 0; e <= d; ++e) {
    if (r.dims && r.steps[r.dims - 1] == step[e] * extent[e]) {
      // The outer dimension continues this one: one dimension of both.
      r.counts[r.dims - 1] *= extent[e];
      r.steps[r.dims - 1] = step[e];
    } else {
      r.counts[r.dims] = extent[e];
      r.steps[r.dims] = step[e];
      ++r.dims;
    }
  }
  return r;
}

/// Floor division for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

/// Whether some k in (-count, count) has low < k * step < high.
bool multiple_between(int64_t step, int64_t count, int64_t low, int64_t high) {
  if (step == 0) return low < 0 && 0 < high;
  if (step < 0) {
    step = -step;
    int64_t flipped = low;
    low = -high;
    high = -flipped;
  }
  int64_t first = floor_div(low, step) + 1;      // the least k with k * step > low
  int64_t last = -floor_div(-high, step) - 1;    // the greatest k with k * step < high
  if (first < -(count - 1)) first = -(count - 1);
  if (last > count - 1) last = count - 1;
  return first <= last;
}

/// Whether two views with the same runs' layout (counts and steps), `delta`
/// bytes apart (b's start less a's), share a byte: some offsets k_i * steps[i]
/// put a run of b within a run of a. At most two dimensions; the smaller is
/// walked, the other solved for.
bool same_layout_meets(const Runs &a, const Runs &b, int64_t delta) {
  const int64_t low = -b.run - delta, high = a.run - delta;
  if (a.dims == 0) return low < 0 && 0 < high;
  if (a.dims == 1) return multiple_between(a.steps[0], a.counts[0], low, high);
  const int walked = a.counts[0] <= a.counts[1] ? 0 : 1, solved = 1 - walked;
  for (int64_t k = -(a.counts[walked] - 1); k < a.counts[walked]; ++k) {
    const int64_t shift = k * a.steps[walked];
    if (multiple_between(a.steps[solved], a.counts[solved], low - shift, high - shift)) {
      return true;
    }
  }
  return false;
}

constexpr int64_t kMostRuns = int64_t(1) << 16;

struct RunAt {
  int64_t start, end;
  int owner;
};

/// Every run of r, appended; false when r has more than kMostRuns.
bool list_runs(const Runs &r, int owner, RunAt *out, int64_t &count) {
  int64_t total = 1;
  for (int d = 0; d < r.dims; ++d) {
    total *= r.counts[d];
    if (total > kMostRuns) return false;
  }
  int64_t index[kMaxDims] = {};
  for (int64_t i = 0; i < total; ++i) {
    int64_t start = r.start;
    for (int d = 0; d < r.dims; ++d) start += index[d] * r.steps[d];
    out[count++] = {start, start + r.run, owner};
    for (int d = r.dims - 1; d >= 0 && ++index[d] == r.counts[d]; --d) index[d] = 0;
  }
  return true;
}

enum Overlap { kApart = 0, kSame = 1, kPartly = 2, kInterleaved = 3 };

/// How two viewed tensors share memory: kApart (no byte in common, or either
/// has no elements, or they lie on different devices), kInterleaved (no
/// byte in common, but each lies within the other's span: the q and k slices
/// of a packed tensor), kSame (one start and one layout: the same elements),
/// else kPartly. Exact, but for layouts too large to compare, which count as
/// kPartly.
Overlap overlap_of(const DLTensor &a, const DLTensor &b) {
  if (!has_elements(a) || !has_elements(b)) return kApart;
  if (a.device.device_type != b.device.device_type || a.device.device_id != b.device.device_id) {
    return kApart;
  }
  if (!spans_meet(span_of(a), span_of(b))) return kApart;
  const Runs ra = runs_of(a), rb = runs_of(b);
  if (ra.start == rb.start && ra.run == rb.run && ra.dims == rb.dims &&
      std::memcmp(ra.counts, rb.counts, sizeof(int64_t) * size_t(ra.dims)) == 0 &&
      std::memcmp(ra.steps, rb.steps, sizeof(int64_t) * size_t(ra.dims)) == 0) {
    return kSame;
  }
  // One run each, spans that meet: they share bytes.
  if (ra.dims == 0 && rb.dims == 0) return kPartly;
  if (ra.dims == rb.dims && ra.dims <= 2 && ra.run == rb.run &&
      std::memcmp(ra.counts, rb.counts, sizeof(int64_t) * size_t(ra.dims)) == 0 &&
      std::memcmp(ra.steps, rb.steps, sizeof(int64_t) * size_t(ra.dims)) == 0) {
    return same_layout_meets(ra, rb, rb.start - ra.start) ? kPartly : kInterleaved;
  }
  // Otherwise every run of both, in order of their starts: a run that starts
  // before the other tensor's runs seen so far have ended meets one of them.
  int64_t most = 1;
  for (const Runs *r : {&ra, &rb}) {
    int64_t total = 1;
    for (int d = 0; d < r->dims; ++d) {
      total *= r->counts[d];
      if (total > kMostRuns) return kPartly;
    }
    most += total;
  }
  auto *all = static_cast<RunAt *>(PyMem_Malloc(size_t(most) * sizeof(RunAt)));
  if (!all) return kPartly;  // no room to compare: taken as sharing
  int64_t count = 0;
  list_runs(ra, 0, all, count);
  list_runs(rb, 1, all, count);
  std::sort(all, all + count, [](const RunAt &x, const RunAt &y) { return x.start < y.start; });
  Overlap how = kInterleaved;
  int64_t end[2] = {INT64_MIN, INT64_MIN};
  for (int64_t i = 0; i < count && how == kInterleaved; ++i) {
    const RunAt &r = all[i];
    if (r.start < end[1 - r.owner]) how = kPartly;
    if (r.end > end[r.owner]) end[r.owner] = r.end;
  }
  PyMem_Free(all);
  return how;
}

enum Signing { kError = -1, kNoSignature = 0, kSigned = 1 };

/// Whether `type` still has the version tag `tag`: a change to the type or a
/// base clears its tag (to 0; before 3.11 the flag says so too), and the next
/// attribute lookup gives it a new one.
bool unchanged(PyTypeObject *type, unsigned int tag) {
#if PY_VERSION_HEX < 0x030B0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
  return tag != 0 && type->tp_version_tag == tag;
}

/// The index of `type` among the served types, -1 when it is not one (or no
/// longer is), -2 on an error. A served type whose version
/// tag differs from the one it had when last found served (an attribute of it
/// or of a base was set since) is asked about again.
int served_type(PyTypeObject *type) {
  for (int i = 0; i < g_type_count; ++i) {
    if (g_types[i] != type) continue;
    if (unchanged(type, g_type_tags[i])) return i;
    int serves = truth(PyObject_CallOneArg(g_serves, reinterpret_cast<PyObject *>(type)));
    if (serves <= 0) return serves < 0 ? -2 : -1;
    // Read after the answer, whose attribute lookups give the type a tag.
    g_type_tags[i] = type->tp_version_tag;
    return i;
  }
  return -1;
}

/// The signature of a call's arguments, word by word.
struct Signature {
  uint64_t words[kMaxWords];
  int count = 0;
  // The tensors seen so far, for the relations of the next ones: the object,
  // where its data starts, the bytes it spans (empty when it has no
  // elements) and its device.
  PyObject *objects[kMaxArguments];
  uintptr_t starts[kMaxArguments];
  Span spans[kMaxArguments];
  uint64_t devices[kMaxArguments];
  int tensors = 0;

  void put(uint64_t word) { words[count++] = word; }

  /// FNV-1a over the words: records whose hash differs are not compared.
  uint64_t hash() const {
    uint64_t h = 0xcbf29ce484222325u;
    for (int i = 0; i < count; ++i) h = (h ^ words[i]) * 0x100000001b3u;
    return h;
  }
};

/// Appends one tensor's words. kNoSignature for what the checks must see
/// themselves: a tensor the exchange table cannot view, one of too many
/// dimensions, one requiring grad under grad mode.
Signing sign_tensor(Signature &s, PyObject *object, int type_index, bool grad_enabled) {
  // The tensor library's own getters first, then the view, whose shape and
  // strides point into the tensor: they are copied before anything else runs.
  if (grad_enabled) {
    int requires_grad = truth(PyObject_GetAttr(object, g_requires_grad_name));
    if (requires_grad != 0) return requires_grad < 0 ? kError : kNoSignature;
  }
  int negative = truth(PyObject_Vectorcall(g_is_neg, &object, 1, nullptr));
  if (negative < 0) return kError;
  DLTensor view;
  if (g_api->dltensor_from_py_object_no_sync(object, &view) != 0) {
    PyErr_Clear();  // a dtype or layout DLPack cannot describe: the checks say what
    return kNoSignature;
  }
  if (view.ndim < 0 || view.ndim > kMaxDims) return kNoSignature;
  const int ndim = view.ndim;
  const int head = s.count;
  s.count += kTensorHeadWords;
  uint64_t *shape_words = s.words + s.count, *stride_words = shape_words + ndim;
  s.count += 2 * ndim;
  // The shape and strides (no strides means compact row-major: the strides
  // that layout has), and on the way whether there are elements and how far
  // the elements reach below and above the start.
  const int64_t size = element_bytes(view);
  int64_t stride = 1, below = 0, above = 0;
  bool elements = true;
  for (int d = ndim - 1; d >= 0; --d) {
    const int64_t extent = view.shape[d], step = view.strides ? view.strides[d] : stride;
    shape_words[d] = uint64_t(extent);
    stride_words[d] = uint64_t(step);
    stride *= extent;
    elements = elements && extent != 0;
    const int64_t reach = (extent - 1) * step;
    if (reach < 0) below += reach; else above += reach;
  }

  // Which earlier tensor is this object, which starts where it starts, and
  // which share a byte of the span of this one (so that an output partly
  // over an input has a signature of its own, which the checks see).
  const uintptr_t start = start_of(view);
  const Span span = elements ? Span{start + uintptr_t(below * size),
                                    start + uintptr_t(above * size + size)}
                             : Span{0, 0};
  const uint64_t device = uint64_t(uint32_t(view.device.device_type)) |
                          uint64_t(uint32_t(view.device.device_id)) << 32;
  uint64_t same_object = 0, same_start = 0, meets = 0;
  for (int i = 0; i < s.tensors; ++i) {
    if (!same_object && s.objects[i] == object) same_object = i + 1;
    if (!same_start && s.starts[i] == start) same_start = i + 1;
    if (elements && s.devices[i] == device && spans_meet(s.spans[i], span)) meets |= 1u << i;
  }
  s.objects[s.tensors] = object;
  s.starts[s.tensors] = start;
  s.spans[s.tensors] = span;
  s.devices[s.tensors] = device;
  ++s.tensors;

  // A tensor without memory (its storage freed, resized to 0 bytes) is told
  // apart from one with: the checks refuse it.
  uint64_t no_memory = 0;
  if (elements) {
    int memory = has_memory(object, view);
    if (memory < 0) return kError;
    no_memory = memory == 0;
  }
  // 8-bit integer dtypes stand for several of the tensor library's (uint8 and
  // its sub-byte shells): there the dtype object tells them apart.
  uintptr_t dtype_object = 0;
  if ((view.dtype.code == kDLInt || view.dtype.code == kDLUInt) && view.dtype.bits == 8) {
    PyObject *dtype = PyObject_GetAttr(object, g_dtype_name);
    if (!dtype) return kError;
    dtype_object = reinterpret_cast<uintptr_t>(dtype);  // the library keeps its dtypes
    Py_DECREF(dtype);
  }
  uint64_t *words = s.words + head;
  words[0] = kTensor | uint64_t(type_index) << 8 | uint64_t(negative) << 16 |
             uint64_t(ndim) << 24 | no_memory << 32;
  words[1] = uint64_t(view.dtype.code) | uint64_t(view.dtype.bits) << 8 |
             uint64_t(view.dtype.lanes) << 16;
  words[2] = dtype_object;
  words[3] = device;
  words[4] = same_object | same_start << 8 | meets << 16;
  return kSigned;
}

/// The signature of args[0..n): tensors of a served type, None, and exact ints.
Signing sign(Signature &s, PyObject *const *args, Py_ssize_t n) {
  if (n > kMaxArguments) return kNoSignature;
  int mode_enabled = truth(PyObject_CallNoArgs(g_is_mode_enabled));
  if (mode_enabled != 0) return mode_enabled < 0 ? kError : kNoSignature;
  int grad_enabled = truth(PyObject_CallNoArgs(g_is_grad_enabled));
  if (grad_enabled < 0) return kError;
  // The types first: asking about one runs Python code, which must not run
  // between the tensors' reads.
  int type_indexes[kMaxArguments] = {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *arg = args[i];
    if (arg == Py_None || PyLong_CheckExact(arg)) continue;
    type_indexes[i] = served_type(Py_TYPE(arg));
    if (type_indexes[i] < 0) return type_indexes[i] == -2 ? kError : kNoSignature;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *arg = args[i];
    if (arg == Py_None) {
      s.put(kNone);
    } else if (PyLong_CheckExact(arg)) {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(arg, &overflow);
      if (overflow) return kNoSignature;
      s.put(kInt);
      s.put(uint64_t(value));
    } else {
      Signing signed_tensor = sign_tensor(s, arg, type_indexes[i], grad_enabled == 1);
      if (signed_tensor != kSigned) return signed_tensor;
    }
  }
  return kSigned;
}

bool same_words(PyObject *signature, const uint64_t *words, int count) {
  Py_ssize_t size = Py_ssize_t(count * sizeof(uint64_t));
  return PyBytes_GET_SIZE(signature) == size &&
         std::memcmp(PyBytes_AS_STRING(signature), words, size_t(size)) == 0;
}

/// Reads a slot number; -1 with ValueError when it is not one.
int read_slot(PyObject *object) {
  long slot = PyLong_AsLong(object);
  if (slot == -1 && PyErr_Occurred()) return -1;
  if (slot < 0 || slot >= kSlots) {
    PyErr_Format(PyExc_ValueError, "slot must be 0 to %d, got %ld", kSlots - 1, slot);
    return -1;
  }
  return static_cast<int>(slot);
}

bool ready(const char *function) {
  if (g_api) return true;
  PyErr_Format(PyExc_RuntimeError, "%s: setup() has not been called", function);
  return false;
}

/// lookup(slot, *args): the result remembered for the signature of args, or
/// that signature (bytes) when none is, or None when args have none.
PyObject *lookup(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "lookup() takes a slot and the arguments to sign");
    return nullptr;
  }
  if (!ready("lookup")) return nullptr;
  int slot = read_slot(args[0]);
  if (slot < 0) return nullptr;
  Signature s;
  Signing signing = sign(s, args + 1, nargs - 1);
  if (signing == kError) return nullptr;
  if (signing == kNoSignature) Py_RETURN_NONE;
  const uint64_t hash = s.hash();
  for (const Record &record : g_slots[slot].kept) {
    if (record.hash == hash && record.signature &&
        same_words(record.signature, s.words, s.count)) {
      return Py_NewRef(record.result);
    }
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(s.words),
                                   Py_ssize_t(s.count * sizeof(uint64_t)));
}

/// remember(slot, signature, result, *args): lookup() gives result for
/// signature from now on (until the slot's oldest record makes room for
/// another), if args, the arguments the checks have just passed, still have
/// that signature: a tensor changed while the checks ran (by another thread)
/// leaves nothing remembered. Returns whether it was remembered.
PyObject *remember(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 3) {
    PyErr_SetString(PyExc_TypeError,
                    "remember() takes a slot, a signature, a result and the arguments signed");
    return nullptr;
  }
  if (!ready("remember")) return nullptr;
  int slot_index = read_slot(args[0]);
  if (slot_index < 0) return nullptr;
  PyObject *signature = args[1], *result = args[2];
  if (!PyBytes_CheckExact(signature)) {
    PyErr_SetString(PyExc_TypeError, "remember: signature must be the bytes lookup() gave");
    return nullptr;
  }
  Signature s;
  Signing signing = sign(s, args + 3, nargs - 3);
  if (signing == kError) return nullptr;
  if (signing == kNoSignature || !same_words(signature, s.words, s.count)) Py_RETURN_FALSE;

  Slot &slot = g_slots[slot_index];
  const uint64_t hash = s.hash();
  Record *record = nullptr;
  for (Record &kept : slot.kept) {
    if (kept.hash == hash && kept.signature && same_words(kept.signature, s.words, s.count)) {
      record = &kept;  // remembered already (by another thread, say): the new result wins
      break;
    }
  }
  if (!record) {
    record = &slot.kept[slot.next];
    slot.next = (slot.next + 1) % kKept;
  }
  // Store first, release after: a release that runs code sees whole records.
  PyObject *former_signature = record->signature, *former_result = record->result;
  record->signature = Py_NewRef(signature);
  record->result = Py_NewRef(result);
  record->hash = hash;
  Py_XDECREF(former_signature);
  Py_XDECREF(former_result);
  Py_RETURN_TRUE;
}

/// Views `object` when it is a tensor of a served type that the exchange table
/// can view: 1 with the view, 0 when it is not one, -1 on an error.
int view_served(PyObject *object, DLTensor *view) {
  int type_index = served_type(Py_TYPE(object));
  if (type_index < 0) return type_index == -2 ? -1 : 0;
  if (g_api->dltensor_from_py_object_no_sync(object, view) != 0) {
    PyErr_Clear();  // not viewable: not the kernel's to read or write
    return 0;
  }
  return 1;
}

/// values_in_range(t, low, high): False when t is an int64 tensor in host
/// memory holding a value outside [low, high), or when t is not an int64
/// tensor of a served type that the exchange table can view; True otherwise.
/// The values of a tensor in device memory are not read (that would
/// synchronise its stream): True. The memory is read as it is: the caller
/// knows t has no negative bit.
PyObject *values_in_range(PyObject *, PyObject *args) {
  PyObject *object;
  long long low, high;
  if (!PyArg_ParseTuple(args, "OLL:values_in_range", &object, &low, &high)) return nullptr;
  if (!ready("values_in_range")) return nullptr;
  DLTensor view;
  int viewed = view_served(object, &view);
  if (viewed < 0) return nullptr;
  if (!viewed) Py_RETURN_FALSE;
  if (view.dtype.code != kDLInt || view.dtype.bits != 64 || view.dtype.lanes != 1 ||
      view.ndim < 0 || view.ndim > kMaxDims) {
    Py_RETURN_FALSE;
  }
  if (view.device.device_type != kDLCPU) Py_RETURN_TRUE;
  int64_t strides[kMaxDims], index[kMaxDims] = {};
  int64_t stride = 1;
  for (int d = view.ndim - 1; d >= 0; --d) {
    if (view.shape[d] == 0) Py_RETURN_TRUE;
    strides[d] = view.strides ? view.strides[d] : stride;
    stride *= view.shape[d];
  }
  int memory = has_memory(object, view);
  if (memory < 0) return nullptr;
  if (!memory) Py_RETURN_FALSE;  // elements but no memory: the checks say what
  // Every element once, the last dimension innermost.
  const int64_t *base = reinterpret_cast<const int64_t *>(
      static_cast<const char *>(view.data) + view.byte_offset);
  const int last = view.ndim - 1;
  const int64_t inner = view.ndim ? view.shape[last] : 1;
  const int64_t step = view.ndim ? strides[last] : 1;
  for (;;) {
    const int64_t *row = base;
    for (int d = 0; d < last; ++d) row += index[d] * strides[d];
    for (int64_t i = 0; i < inner; ++i) {
      int64_t value = row[i * step];
      if (value < low || value >= high) Py_RETURN_FALSE;
    }
    int d = last - 1;
    while (d >= 0 && ++index[d] == view.shape[d]) index[d--] = 0;
    if (d < 0) break;
  }
  Py_RETURN_TRUE;
}

/// without_memory(*args): the index of the first argument that is a tensor of
/// a served type with elements but no memory (its storage freed or resized to
/// 0 bytes), or -1.
PyObject *without_memory(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (!ready("without_memory")) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    DLTensor view;
    int viewed = view_served(args[i], &view);
    if (viewed < 0) return nullptr;
    if (!viewed || !has_elements(view)) continue;
    int memory = has_memory(args[i], view);
    if (memory < 0) return nullptr;
    if (!memory) return PyLong_FromSsize_t(i);
  }
  return PyLong_FromLong(-1);
}

/// A view with its own copy of the shape and strides, which in a view point
/// into the tensor (and Python code run later could change them).
struct HeldView {
  DLTensor view;
  int64_t shape[kMaxDims], strides[kMaxDims];
};

/// view_served, the view held: 0 also for a tensor of more than kMaxDims
/// dimensions (no kernel takes one).
int hold_served(PyObject *object, HeldView &held) {
  int viewed = view_served(object, &held.view);
  if (viewed <= 0) return viewed;
  DLTensor &v = held.view;
  if (v.ndim < 0 || v.ndim > kMaxDims) return 0;
  for (int d = 0; d < v.ndim; ++d) {
    held.shape[d] = v.shape[d];
    held.strides[d] = stride_at(v, d);
  }
  v.shape = held.shape;
  v.strides = held.strides;
  return 1;
}

/// overlapping(t, may_be, *others): the index of the first of others that
/// shares memory with t (anything but None, or a tensor not served, is
/// passed over), or -1. `may_be` (a tensor or None) may share all of t's
/// memory, with t's layout (the kernel works on it in place), but not part.
PyObject *overlapping(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 2) {
    PyErr_SetString(PyExc_TypeError, "overlapping() takes a tensor, may_be and the others");
    return nullptr;
  }
  if (!ready("overlapping")) return nullptr;
  HeldView t;
  int viewed = hold_served(args[0], t);
  if (viewed < 0) return nullptr;
  if (!viewed) return PyLong_FromLong(-1);
  for (Py_ssize_t i = 2; i < nargs; ++i) {
    HeldView other;
    int other_viewed = hold_served(args[i], other);
    if (other_viewed < 0) return nullptr;
    if (!other_viewed) continue;
    Overlap how = overlap_of(t.view, other.view);
    if (how == kApart || how == kInterleaved || (how == kSame && args[i] == args[1])) continue;
    return PyLong_FromSsize_t(i - 2);
  }
  return PyLong_FromLong(-1);
}

/// overlap(a, b): 0 when tensors a and b share no memory (3 when they share
/// none but their spans meet: interleaved), 1 when they are the same elements
/// (one start, one layout), 2 when they share a part; 0 when either is not a
/// tensor of a served type.
PyObject *overlap(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "overlap() takes two tensors");
    return nullptr;
  }
  if (!ready("overlap")) return nullptr;
  HeldView a, b;
  int viewed = hold_served(args[0], a);
  if (viewed <= 0) return viewed < 0 ? nullptr : PyLong_FromLong(kApart);
  viewed = hold_served(args[1], b);
  if (viewed <= 0) return viewed < 0 ? nullptr : PyLong_FromLong(kApart);
  return PyLong_FromLong(overlap_of(a.view, b.view));
}

PyMethodDef methods[] = {
    {.ml_name = "setup", .ml_meth = setup, .ml_flags = METH_VARARGS, .ml_doc = nullptr},
    {.ml_name = "lookup",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lookup)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "remember",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(remember)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "without_memory",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(without_memory)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "overlapping",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(overlapping)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "overlap",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(overlap)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "values_in_range",
     .ml_meth = values_in_range,
     .ml_flags = METH_VARARGS,
     .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_signatures",
    .m_doc = "The call signatures that tavrine_kernels.ops's checks have passed.",
    .m_size = -1,
    .m_methods = methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace tavrine_signatures

// The one export, with no PyModExport_ hook, as for _pybridge (see module.cpp).
PyMODINIT_FUNC PyInit__signatures() {
  return PyModule_Create2(&tavrine_signatures::module_def, PYTHON_API_VERSION);
}
