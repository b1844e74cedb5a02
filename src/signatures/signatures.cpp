// tavrine_kernels.ops._signatures: the call signatures that the checks of
// tavrine_kernels.ops have passed, so that a later call with the same
// signature skips them.
//
// A signature is everything the checks read of a call's arguments: for each
// tensor its type, dtype, device, shape, strides and negative bit, which other
// argument is the same object or starts at the same address; for each int its
// value; where None stands. It says nothing of the values a tensor holds (the
// ops test those on every call) nor of the data addresses themselves, so one
// signature serves every call of a model layer whatever its tensors. A tensor
// that requires grad while grad mode is on gives no signature: such a call
// goes through autograd, never the shortcut.
//
// The records are kept per slot (one per ops function), a few each, the
// oldest replaced; all under the GIL, process-wide, never reset.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlpack/dlpack.h>

#include <cstdint>
#include <cstring>

namespace tavrine_signatures {
namespace {

constexpr int kSlots = 16;
constexpr int kKept = 8;          // signatures kept per slot
constexpr int kMaxArguments = 12;
constexpr int kMaxDims = 8;
constexpr int kMaxTypes = 4;
// Words of one tensor: head, dtype, dtype object, device, relations, then the
// shape and the strides.
constexpr int kTensorWords = 5 + 2 * kMaxDims;
constexpr int kMaxWords = kMaxArguments * kTensorWords;

enum Kind : uint64_t { kNone = 0, kInt = 1, kTensor = 2 };

struct Record {
  PyObject *signature;  // bytes
  PyObject *result;     // what the checks gave, handed back on a match
};

struct Slot {
  Record kept[kKept];
  int next;  // the record replaced next
};

// Set by setup(): the exchange table of the tensor types served, the types
// themselves (exact types only; a subclass is left to the checks), grad mode's
// query and the negative-bit method.
const DLPackExchangeAPI *g_api;
PyTypeObject *g_types[kMaxTypes];
int g_type_count;
PyObject *g_is_grad_enabled;
PyObject *g_is_neg;
PyObject *g_requires_grad_name;
PyObject *g_dtype_name;
Slot g_slots[kSlots];

/// Reads a table address from an int or a capsule named "dlpack_exchange_api".
const DLPackExchangeAPI *read_table(PyObject *payload) {
  void *address = nullptr;
  if (PyLong_Check(payload)) {
    address = PyLong_AsVoidPtr(payload);
    if (!address && PyErr_Occurred()) return nullptr;
  } else if (PyCapsule_IsValid(payload, "dlpack_exchange_api")) {
    address = PyCapsule_GetPointer(payload, "dlpack_exchange_api");
    if (!address) return nullptr;
  }
  auto *table = static_cast<const DLPackExchangeAPI *>(address);
  if (!table || table->header.version.major != DLPACK_MAJOR_VERSION ||
      !table->dltensor_from_py_object_no_sync) {
    PyErr_SetString(PyExc_ValueError,
                    "setup: exchange_api must be a DLPack exchange table (a capsule named "
                    "\"dlpack_exchange_api\" or an address) of DLPack major version "
                    "matching this build, with dltensor_from_py_object_no_sync");
    return nullptr;
  }
  return table;
}

/// setup(exchange_api, types, is_grad_enabled, is_neg): what lookup() needs of
/// the tensor library. Called once, before the first lookup; called again with
/// the same table and types it does nothing.
PyObject *setup(PyObject *, PyObject *args) {
  PyObject *payload, *types, *is_grad_enabled, *is_neg;
  if (!PyArg_ParseTuple(args, "OO!OO:setup", &payload, &PyTuple_Type, &types, &is_grad_enabled,
                        &is_neg)) {
    return nullptr;
  }
  Py_ssize_t count = PyTuple_GET_SIZE(types);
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
  if (!PyCallable_Check(is_grad_enabled) || !PyCallable_Check(is_neg)) {
    PyErr_SetString(PyExc_TypeError, "setup: is_grad_enabled and is_neg must be callables");
    return nullptr;
  }
  const DLPackExchangeAPI *table = read_table(payload);
  if (!table) return nullptr;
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
  PyObject *requires_grad = PyUnicode_InternFromString("requires_grad");
  PyObject *dtype = PyUnicode_InternFromString("dtype");
  if (!requires_grad || !dtype) {
    Py_XDECREF(requires_grad);
    Py_XDECREF(dtype);
    return nullptr;
  }
  // Everything is kept for the life of the process (the payload's owner, the
  // tensor type, outlives every call).
  for (Py_ssize_t i = 0; i < count; ++i) {
    g_types[i] = reinterpret_cast<PyTypeObject *>(Py_NewRef(PyTuple_GET_ITEM(types, i)));
  }
  g_type_count = static_cast<int>(count);
  g_is_grad_enabled = Py_NewRef(is_grad_enabled);
  g_is_neg = Py_NewRef(is_neg);
  g_requires_grad_name = requires_grad;
  g_dtype_name = dtype;
  g_api = table;
  Py_RETURN_NONE;
}

/// The index of `type` in the served types, or -1.
int served_type(PyTypeObject *type) {
  for (int i = 0; i < g_type_count; ++i) {
    if (g_types[i] == type) return i;
  }
  return -1;
}

/// 1 when `object`'s method or attribute answered True, 0 when False, -1 on
/// an error.
int truth(PyObject *answer) {
  if (!answer) return -1;
  int value = answer == Py_True ? 1 : answer == Py_False ? 0 : PyObject_IsTrue(answer);
  Py_DECREF(answer);
  return value;
}

/// The signature of a call's arguments, word by word.
struct Signature {
  uint64_t words[kMaxWords];
  int count = 0;
  // The tensors seen so far, for the relations of the next ones.
  PyObject *objects[kMaxArguments];
  uintptr_t starts[kMaxArguments];
  int tensors = 0;

  void put(uint64_t word) { words[count++] = word; }
};

enum Signed { kError = -1, kUnsigned = 0, kSigned = 1 };

/// Appends one tensor's words. kUnsigned for what the checks must see
/// themselves (a type not served, a tensor the exchange table cannot view,
/// too many dimensions, a tensor requiring grad under grad mode).
Signed sign_tensor(Signature &s, PyObject *object, int type_index, bool grad_enabled) {
  DLTensor view;
  if (g_api->dltensor_from_py_object_no_sync(object, &view) != 0) {
    PyErr_Clear();  // a dtype or layout DLPack cannot describe: the checks say what
    return kUnsigned;
  }
  if (view.ndim < 0 || view.ndim > kMaxDims) return kUnsigned;
  if (grad_enabled) {
    int requires_grad = truth(PyObject_GetAttr(object, g_requires_grad_name));
    if (requires_grad != 0) return requires_grad < 0 ? kError : kUnsigned;
  }
  int negative = truth(PyObject_Vectorcall(g_is_neg, &object, 1, nullptr));
  if (negative < 0) return kError;
  // 8-bit integer dtypes stand for several of the tensor library's (uint8 and
  // its sub-byte shells): there the dtype object tells them apart.
  uintptr_t dtype_object = 0;
  if ((view.dtype.code == kDLInt || view.dtype.code == kDLUInt) && view.dtype.bits == 8) {
    PyObject *dtype = PyObject_GetAttr(object, g_dtype_name);
    if (!dtype) return kError;
    dtype_object = reinterpret_cast<uintptr_t>(dtype);  // the library keeps its dtypes
    Py_DECREF(dtype);
  }
  // Which earlier tensor is this object, and which starts where it starts.
  uintptr_t start = reinterpret_cast<uintptr_t>(view.data) + view.byte_offset;
  uint64_t same_object = 0, same_start = 0;
  for (int i = 0; i < s.tensors; ++i) {
    if (!same_object && s.objects[i] == object) same_object = i + 1;
    if (!same_start && s.starts[i] == start) same_start = i + 1;
  }
  s.objects[s.tensors] = object;
  s.starts[s.tensors] = start;
  ++s.tensors;

  s.put(kTensor | uint64_t(type_index) << 8 | uint64_t(negative) << 16 |
        uint64_t(view.ndim) << 24);
  s.put(uint64_t(view.dtype.code) | uint64_t(view.dtype.bits) << 8 |
        uint64_t(view.dtype.lanes) << 16);
  s.put(dtype_object);
  s.put(uint64_t(uint32_t(view.device.device_type)) |
        uint64_t(uint32_t(view.device.device_id)) << 32);
  s.put(same_object | same_start << 32);
  for (int d = 0; d < view.ndim; ++d) s.put(uint64_t(view.shape[d]));
  // No strides means compact row-major: the strides that layout has.
  int64_t stride = 1;
  int first = s.count;
  for (int d = view.ndim - 1; d >= 0; --d) {
    s.words[first + d] = view.strides ? uint64_t(view.strides[d]) : uint64_t(stride);
    stride *= view.shape[d];
  }
  s.count += view.ndim;
  return kSigned;
}

/// The signature of args[0..n): tensors of a served type, None, and exact ints.
Signed sign(Signature &s, PyObject *const *args, Py_ssize_t n) {
  if (n > kMaxArguments) return kUnsigned;
  int grad_enabled = truth(PyObject_CallNoArgs(g_is_grad_enabled));
  if (grad_enabled < 0) return kError;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *arg = args[i];
    if (arg == Py_None) {
      s.put(kNone);
      continue;
    }
    if (PyLong_CheckExact(arg)) {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(arg, &overflow);
      if (overflow) return kUnsigned;
      s.put(kInt);
      s.put(uint64_t(value));
      continue;
    }
    int type_index = served_type(Py_TYPE(arg));
    if (type_index < 0) return kUnsigned;
    Signed signed_tensor = sign_tensor(s, arg, type_index, grad_enabled == 1);
    if (signed_tensor != kSigned) return signed_tensor;
  }
  return kSigned;
}

bool matches(PyObject *signature, const Signature &s) {
  Py_ssize_t size = Py_ssize_t(s.count * sizeof(uint64_t));
  return PyBytes_GET_SIZE(signature) == size &&
         std::memcmp(PyBytes_AS_STRING(signature), s.words, size_t(size)) == 0;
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

/// lookup(slot, *args): the result remembered for the signature of args, or
/// that signature (bytes) when none is, or None when args have none.
PyObject *lookup(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "lookup() takes a slot and the arguments to sign");
    return nullptr;
  }
  if (!g_api) {
    PyErr_SetString(PyExc_RuntimeError, "lookup: setup() has not been called");
    return nullptr;
  }
  int slot = read_slot(args[0]);
  if (slot < 0) return nullptr;
  Signature s;
  Signed signed_call = sign(s, args + 1, nargs - 1);
  if (signed_call == kError) return nullptr;
  if (signed_call == kUnsigned) Py_RETURN_NONE;
  for (const Record &record : g_slots[slot].kept) {
    if (record.signature && matches(record.signature, s)) return Py_NewRef(record.result);
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(s.words),
                                   Py_ssize_t(s.count * sizeof(uint64_t)));
}

/// remember(slot, signature, result): lookup() gives result for signature
/// from now on (until the slot's oldest record makes room for another).
PyObject *remember(PyObject *, PyObject *args) {
  PyObject *slot_object, *signature, *result;
  if (!PyArg_ParseTuple(args, "OO!O:remember", &slot_object, &PyBytes_Type, &signature,
                        &result)) {
    return nullptr;
  }
  int slot_index = read_slot(slot_object);
  if (slot_index < 0) return nullptr;
  if (PyBytes_GET_SIZE(signature) % Py_ssize_t(sizeof(uint64_t)) != 0) {
    PyErr_SetString(PyExc_ValueError, "remember: signature must be one lookup() gave");
    return nullptr;
  }
  Slot &slot = g_slots[slot_index];
  Record *record = nullptr;
  for (Record &kept : slot.kept) {
    if (kept.signature && PyBytes_GET_SIZE(kept.signature) == PyBytes_GET_SIZE(signature) &&
        std::memcmp(PyBytes_AS_STRING(kept.signature), PyBytes_AS_STRING(signature),
                    size_t(PyBytes_GET_SIZE(signature))) == 0) {
      record = &kept;  // remembered already (by another thread, say): the new result wins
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
  Py_XDECREF(former_signature);
  Py_XDECREF(former_result);
  Py_RETURN_NONE;
}

/// values_in_range(t, low, high): False when t is an int64 tensor in host
/// memory holding a value outside [low, high), or when t is not an int64
/// tensor the exchange table can view; True otherwise. The values of a tensor
/// in device memory are not read (that would synchronise its stream): True.
PyObject *values_in_range(PyObject *, PyObject *args) {
  PyObject *object;
  long long low, high;
  if (!PyArg_ParseTuple(args, "OLL:values_in_range", &object, &low, &high)) return nullptr;
  if (!g_api) {
    PyErr_SetString(PyExc_RuntimeError, "values_in_range: setup() has not been called");
    return nullptr;
  }
  if (served_type(Py_TYPE(object)) < 0) Py_RETURN_FALSE;
  DLTensor view;
  if (g_api->dltensor_from_py_object_no_sync(object, &view) != 0) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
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

PyMethodDef methods[] = {
    {.ml_name = "setup", .ml_meth = setup, .ml_flags = METH_VARARGS, .ml_doc = nullptr},
    {.ml_name = "lookup",
     .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lookup)),
     .ml_flags = METH_FASTCALL,
     .ml_doc = nullptr},
    {.ml_name = "remember", .ml_meth = remember, .ml_flags = METH_VARARGS, .ml_doc = nullptr},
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

PyMODINIT_FUNC PyInit__signatures() {
  return PyModule_Create2(&tavrine_signatures::module_def, PYTHON_API_VERSION);
}
