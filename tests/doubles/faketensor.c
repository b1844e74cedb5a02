/* faketensor: a stand-in tensor type for tests of DLPack exchange API consumers.
 *
 * A FakeTensor only describes memory (address, shape, strides, device); it owns
 * none. The module holds a few static DLPackExchangeAPI tables with different
 * behaviours; a test publishes one on a FakeTensor subclass. The slots never call
 * into Python (other than to set an exception on failure) and append each call to
 * a call log kept in C, so a test can tell which table was asked, for which object
 * or device, without the log itself touching refcounts or allocating.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlpack/dlpack.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Methods taking keywords are stored as PyCFunction; going through void(*)(void)
 * keeps -Wcast-function-type quiet. */
#define KW_METHOD(f) ((PyCFunction)(void (*)(void))(f))

/* ---- FakeTensor ------------------------------------------------------------ */

enum { MAX_DIMS = 8 };

typedef struct {
    uint64_t data;
    uint64_t byte_offset;
    DLDevice device;
    DLDataType dtype;
    int32_t ndim;
    int has_strides;
    int64_t shape[MAX_DIMS];   /* kept in the instance: DLTensor.shape points here */
    int64_t strides[MAX_DIMS]; /* DLTensor.strides points here when has_strides */
} Layout;

typedef struct {
    PyObject_HEAD
    Layout layout;
} FakeTensor;

/* Reads an int (anything with __index__) that must lie in [lo, hi]. */
static int read_int(PyObject *obj, int64_t lo, int64_t hi, const char *what, int64_t *out)
{
    PyObject *index = PyNumber_Index(obj);
    if (index == NULL)
        return -1;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || value < lo || value > hi) {
        PyErr_Format(PyExc_OverflowError, "faketensor: %s out of range", what);
        return -1;
    }
    *out = value;
    return 0;
}

/* Reads an int in [0, 2**64 - 1]. */
static int read_u64(PyObject *obj, uint64_t *out)
{
    PyObject *index = PyNumber_Index(obj);
    if (index == NULL)
        return -1;
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *out = value;
    return 0;
}

/* Reads a sequence of at most max ints in [lo, hi]; returns its length or -1. */
static Py_ssize_t read_ints(PyObject *obj, Py_ssize_t max, int64_t lo, int64_t hi,
                            const char *what, int64_t *out)
{
    PyObject *seq = PySequence_Fast(obj, "faketensor: expected a sequence of ints");
    if (seq == NULL)
        return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n > max) {
        PyErr_Format(PyExc_ValueError, "faketensor: %s has %zd items, at most %zd allowed",
                     what, n, max);
        n = -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (read_int(PySequence_Fast_GET_ITEM(seq, i), lo, hi, what, &out[i]) < 0) {
            n = -1;
            break;
        }
    }
    Py_DECREF(seq);
    return n;
}

/* Reads a sequence of exactly n ints in [lo, hi]. */
static int read_fixed(PyObject *obj, Py_ssize_t n, int64_t lo, int64_t hi,
                      const char *what, int64_t *out)
{
    Py_ssize_t got = read_ints(obj, n, lo, hi, what, out);
    if (got >= 0 && got != n) {
        PyErr_Format(PyExc_ValueError, "faketensor: %s needs %zd items", what, n);
        return -1;
    }
    return got < 0 ? -1 : 0;
}

static int FakeTensor_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    static char *kwlist[] = {"data", "shape", "strides", "byte_offset", "device", "dtype", NULL};
    PyObject *data, *shape, *strides = Py_None, *offset = NULL, *device = NULL, *dtype = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OOOO:FakeTensor", kwlist, &data, &shape,
                                     &strides, &offset, &device, &dtype))
        return -1;

    /* Parsed into a local first so that a failed call leaves the instance as it was. */
    Layout l = {.device = {kDLCUDA, 0}, .dtype = {kDLFloat, 32, 1}};
    if (read_u64(data, &l.data) < 0)
        return -1;
    if (offset != NULL && read_u64(offset, &l.byte_offset) < 0)
        return -1;
    Py_ssize_t ndim = read_ints(shape, MAX_DIMS, INT64_MIN, INT64_MAX, "shape", l.shape);
    if (ndim < 0)
        return -1;
    l.ndim = (int32_t)ndim;
    if (strides != Py_None) {
        if (read_fixed(strides, ndim, INT64_MIN, INT64_MAX, "strides", l.strides) < 0)
            return -1;
        l.has_strides = 1;
    }
    if (device != NULL) {
        int64_t d[2];
        if (read_fixed(device, 2, INT32_MIN, INT32_MAX, "device", d) < 0)
            return -1;
        l.device.device_type = (DLDeviceType)d[0];
        l.device.device_id = (int32_t)d[1];
    }
    if (dtype != NULL) {
        int64_t t[3];
        if (read_fixed(dtype, 3, 0, UINT16_MAX, "dtype", t) < 0)
            return -1;
        if (t[0] > UINT8_MAX || t[1] > UINT8_MAX) {
            PyErr_SetString(PyExc_OverflowError, "faketensor: dtype out of range");
            return -1;
        }
        l.dtype = (DLDataType){(uint8_t)t[0], (uint8_t)t[1], (uint16_t)t[2]};
    }
    ((FakeTensor *)self)->layout = l;
    return 0;
}

static const Layout *layout_of(PyObject *self) { return &((FakeTensor *)self)->layout; }

static PyObject *int_tuple(const int64_t *values, int32_t n)
{
    PyObject *t = PyTuple_New(n);
    for (int32_t i = 0; t != NULL && i < n; i++) {
        PyObject *v = PyLong_FromLongLong(values[i]);
        if (v == NULL)
            Py_CLEAR(t);
        else
            PyTuple_SET_ITEM(t, i, v);
    }
    return t;
}

static PyObject *get_data(PyObject *self, void *closure)
{
    (void)closure;
    return PyLong_FromUnsignedLongLong(layout_of(self)->data);
}

static PyObject *get_shape(PyObject *self, void *closure)
{
    (void)closure;
    return int_tuple(layout_of(self)->shape, layout_of(self)->ndim);
}

static PyObject *get_strides(PyObject *self, void *closure)
{
    (void)closure;
    const Layout *l = layout_of(self);
    if (!l->has_strides)
        Py_RETURN_NONE;
    return int_tuple(l->strides, l->ndim);
}

static PyObject *get_byte_offset(PyObject *self, void *closure)
{
    (void)closure;
    return PyLong_FromUnsignedLongLong(layout_of(self)->byte_offset);
}

static PyObject *get_device(PyObject *self, void *closure)
{
    (void)closure;
    const DLDevice *d = &layout_of(self)->device;
    return Py_BuildValue("(ii)", (int)d->device_type, (int)d->device_id);
}

static PyObject *get_dtype(PyObject *self, void *closure)
{
    (void)closure;
    const DLDataType *t = &layout_of(self)->dtype;
    return Py_BuildValue("(iii)", (int)t->code, (int)t->bits, (int)t->lanes);
}

static PyGetSetDef FakeTensor_getset[] = {
    {"data", get_data, NULL, "address of the first element's memory, as an int", NULL},
    {"shape", get_shape, NULL, "shape, as a tuple", NULL},
    {"strides", get_strides, NULL, "strides in elements as a tuple, or None", NULL},
    {"byte_offset", get_byte_offset, NULL, "byte offset added to data", NULL},
    {"device", get_device, NULL, "(device_type, device_id)", NULL},
    {"dtype", get_dtype, NULL, "(code, bits, lanes)", NULL},
    {0},
};

static PyTypeObject FakeTensor_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "faketensor.FakeTensor",
    .tp_basicsize = sizeof(FakeTensor),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "FakeTensor(data, shape, strides=None, byte_offset=0, device=(2, 0), "
              "dtype=(2, 32, 1))\n\nDescribes memory by address; owns nothing.",
    .tp_getset = FakeTensor_getset,
    .tp_init = FakeTensor_init,
    .tp_new = PyType_GenericNew,
};

/* ---- call log ------------------------------------------------------------------ */

enum { LOG_VIEW, LOG_STREAM, LOG_CAPACITY = 4096 };

typedef struct {
    int kind;
    int table;
    uintptr_t object; /* id() of the viewed object; no reference is held */
    int32_t device_type;
    int32_t device_id;
} LogEntry;

static LogEntry call_log[LOG_CAPACITY];
static size_t log_length;
static size_t log_dropped; /* calls past capacity: log() refuses rather than hide them */

static void log_append(int kind, int table, uintptr_t object, int32_t device_type, int32_t device_id)
{
    if (log_length == LOG_CAPACITY) {
        log_dropped++;
        return;
    }
    call_log[log_length++] = (LogEntry){kind, table, object, device_type, device_id};
}

/* ---- exchange API tables ------------------------------------------------------- */

enum {
    WORKING, OTHER, NO_VIEW, NO_STREAM, FAILING_VIEW, FAILING_STREAM, SILENT_STREAM, N_TABLES
};

static const char *const table_names[N_TABLES] = {
    "working", "other", "no_view", "no_stream", "failing_view", "failing_stream", "silent_stream",
};

static uint64_t encode_stream(int table, int64_t device_type, int64_t device_id)
{
    return UINT64_C(0x5A00000000000000) | ((uint64_t)table << 40) |
           (((uint64_t)device_type & 0xFFFF) << 24) | ((uint64_t)device_id & 0xFFFFFF);
}

static int fill_view(int table, void *py_object, DLTensor *out)
{
    PyObject *obj = (PyObject *)py_object;
    log_append(LOG_VIEW, table, (uintptr_t)obj, 0, 0);
    if (table == FAILING_VIEW) {
        PyErr_SetString(PyExc_ValueError, "faketensor: view refused");
        return -1;
    }
    if (!PyObject_TypeCheck(obj, &FakeTensor_Type)) {
        PyErr_SetString(PyExc_TypeError, "faketensor: not a FakeTensor");
        return -1;
    }
    /* The instance stays alive while the consumer holds it, so shape and strides
     * may point into it. */
    FakeTensor *t = (FakeTensor *)obj;
    out->data = (void *)(uintptr_t)t->layout.data;
    out->device = t->layout.device;
    out->ndim = t->layout.ndim;
    out->dtype = t->layout.dtype;
    out->shape = t->layout.shape;
    out->strides = t->layout.has_strides ? t->layout.strides : NULL;
    out->byte_offset = t->layout.byte_offset;
    return 0;
}

static int write_stream(int table, DLDeviceType device_type, int32_t device_id, void **out)
{
    log_append(LOG_STREAM, table, 0, (int32_t)device_type, device_id);
    if (table == FAILING_STREAM) {
        PyErr_SetString(PyExc_ValueError, "faketensor: stream refused");
        return -1;
    }
    if (table == SILENT_STREAM)
        return 0; /* success without writing the output, as a library without streams may do */
    *out = (void *)(uintptr_t)encode_stream(table, device_type, device_id);
    return 0;
}

/* Slots carry no context, so each table gets its own thin wrappers. */
#define VIEW_SLOT(t) \
    static int view_##t(void *obj, DLTensor *out) { return fill_view(t, obj, out); }
#define STREAM_SLOT(t)                                                 \
    static int stream_##t(DLDeviceType type, int32_t id, void **out) { \
        return write_stream(t, type, id, out);                         \
    }
VIEW_SLOT(WORKING) VIEW_SLOT(OTHER) VIEW_SLOT(NO_STREAM) VIEW_SLOT(FAILING_VIEW)
VIEW_SLOT(FAILING_STREAM) VIEW_SLOT(SILENT_STREAM)
STREAM_SLOT(WORKING) STREAM_SLOT(OTHER) STREAM_SLOT(NO_VIEW) STREAM_SLOT(FAILING_VIEW)
STREAM_SLOT(FAILING_STREAM) STREAM_SLOT(SILENT_STREAM)

#define TABLE(view, stream)                                                          \
    {                                                                                \
        .header = {.version = {DLPACK_MAJOR_VERSION, DLPACK_MINOR_VERSION}, .prev_api = NULL}, \
        .dltensor_from_py_object_no_sync = view, .current_work_stream = stream,      \
    }

static DLPackExchangeAPI tables[N_TABLES] = {
    [WORKING] = TABLE(view_WORKING, stream_WORKING),
    [OTHER] = TABLE(view_OTHER, stream_OTHER),
    [NO_VIEW] = TABLE(NULL, stream_NO_VIEW),
    [NO_STREAM] = TABLE(view_NO_STREAM, NULL),
    [FAILING_VIEW] = TABLE(view_FAILING_VIEW, stream_FAILING_VIEW),
    [FAILING_STREAM] = TABLE(view_FAILING_STREAM, stream_FAILING_STREAM),
    [SILENT_STREAM] = TABLE(view_SILENT_STREAM, stream_SILENT_STREAM),
};

/* ---- module functions ---------------------------------------------------------- */

static int table_index(PyObject *name)
{
    if (PyUnicode_Check(name))
        for (int i = 0; i < N_TABLES; i++)
            if (PyUnicode_CompareWithASCIIString(name, table_names[i]) == 0)
                return i;
    PyErr_Format(PyExc_ValueError, "faketensor: unknown table %R", name);
    return -1;
}

static PyObject *table_address(PyObject *module, PyObject *name)
{
    (void)module;
    int i = table_index(name);
    return i < 0 ? NULL : PyLong_FromVoidPtr(&tables[i]);
}

/* A capsule's name must outlive it: the capsule holds the name's str as its
 * context (memory of the interpreter's, like the capsule itself) and drops it
 * when destroyed. */
static void drop_capsule_name(PyObject *capsule) { Py_XDECREF(PyCapsule_GetContext(capsule)); }

static PyObject *table_capsule(PyObject *module, PyObject *args, PyObject *kwds)
{
    (void)module;
    static char *kwlist[] = {"name", "capsule_name", NULL};
    PyObject *name, *capsule_name = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:table_capsule", kwlist, &name, &capsule_name))
        return NULL;
    int i = table_index(name);
    if (i < 0)
        return NULL;
    if (capsule_name == Py_None)
        return PyCapsule_New(&tables[i], NULL, NULL);
    PyObject *text = capsule_name ? capsule_name : PyUnicode_FromString("dlpack_exchange_api");
    if (text == NULL)
        return NULL;
    if (capsule_name)
        Py_INCREF(text);
    const char *utf8 = PyUnicode_AsUTF8(text);
    PyObject *capsule = utf8 ? PyCapsule_New(&tables[i], utf8, drop_capsule_name) : NULL;
    if (capsule == NULL) {
        Py_DECREF(text);
        return NULL;
    }
    PyCapsule_SetContext(capsule, text); /* cannot fail on a valid capsule */
    return capsule;
}

static PyObject *get_log(PyObject *module, PyObject *unused)
{
    (void)module;
    (void)unused;
    if (log_dropped != 0)
        return PyErr_Format(PyExc_RuntimeError,
                            "faketensor: call log overflowed (%zu calls dropped); clear_log() first",
                            log_dropped);
    PyObject *list = PyList_New((Py_ssize_t)log_length);
    for (size_t i = 0; list != NULL && i < log_length; i++) {
        const LogEntry *e = &call_log[i];
        PyObject *item =
            e->kind == LOG_VIEW
                ? Py_BuildValue("(ssN)", "view", table_names[e->table],
                                PyLong_FromVoidPtr((void *)e->object))
                : Py_BuildValue("(ssii)", "stream", table_names[e->table], (int)e->device_type,
                                (int)e->device_id);
        if (item == NULL)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, (Py_ssize_t)i, item);
    }
    return list;
}

static PyObject *clear_log(PyObject *module, PyObject *unused)
{
    (void)module;
    (void)unused;
    log_length = 0;
    log_dropped = 0;
    Py_RETURN_NONE;
}

static PyObject *decode_stream(PyObject *module, PyObject *arg)
{
    (void)module;
    uint64_t v;
    if (read_u64(arg, &v) < 0)
        return NULL;
    unsigned table = (unsigned)((v >> 40) & 0xFFFF);
    if ((v >> 56) != 0x5A || table >= N_TABLES)
        return PyErr_Format(PyExc_ValueError, "faketensor: %R is not a faketensor stream", arg);
    return Py_BuildValue("(sii)", table_names[table], (int)((v >> 24) & 0xFFFF), (int)(v & 0xFFFFFF));
}

static PyObject *stream_of(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *name, *type_obj, *id_obj;
    int64_t type, id;
    if (!PyArg_ParseTuple(args, "OOO:stream_of", &name, &type_obj, &id_obj))
        return NULL;
    int table = table_index(name);
    if (table < 0 || read_int(type_obj, INT64_MIN, INT64_MAX, "device_type", &type) < 0 ||
        read_int(id_obj, INT64_MIN, INT64_MAX, "device_id", &id) < 0)
        return NULL;
    return PyLong_FromUnsignedLongLong(encode_stream(table, type, id));
}

static PyMethodDef module_methods[] = {
    {"table_address", table_address, METH_O, "table_address(name) -> address of the table"},
    {"table_capsule", KW_METHOD(table_capsule), METH_VARARGS | METH_KEYWORDS,
     "table_capsule(name, capsule_name='dlpack_exchange_api') -> capsule of the table "
     "(capsule_name None: an unnamed capsule)"},
    {"log", get_log, METH_NOARGS,
     "log() -> [('view', table, id(obj)) | ('stream', table, device_type, device_id)]"},
    {"clear_log", clear_log, METH_NOARGS, "clear_log() empties the call log"},
    {"decode_stream", decode_stream, METH_O,
     "decode_stream(stream) -> (table, device_type, device_id)"},
    {"stream_of", stream_of, METH_VARARGS,
     "stream_of(table, device_type, device_id) -> the stream that table's slot writes"},
    {0},
};

static struct PyModuleDef faketensor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "faketensor",
    .m_doc = "A stand-in tensor type publishing DLPack exchange API tables, with a call log.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit_faketensor(void)
{
    PyObject *m = PyModule_Create(&faketensor_module);
    if (m == NULL)
        return NULL;
    PyObject *names = PyTuple_New(N_TABLES);
    for (int i = 0; names != NULL && i < N_TABLES; i++) {
        PyObject *s = PyUnicode_FromString(table_names[i]);
        if (s == NULL)
            Py_CLEAR(names);
        else
            PyTuple_SET_ITEM(names, i, s);
    }
    int failed = names == NULL || PyModule_AddObjectRef(m, "TABLE_NAMES", names) < 0 ||
                 PyModule_AddType(m, &FakeTensor_Type) < 0 ||
                 PyModule_AddIntConstant(m, "LOG_CAPACITY", LOG_CAPACITY) < 0;
    Py_XDECREF(names);
    if (failed)
        Py_CLEAR(m);
    return m;
}
