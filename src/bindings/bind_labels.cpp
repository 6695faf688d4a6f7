/*
 * Exposes the native label set to Python as `VEKLabels`, together with `merge_labels`. Conversions
 * happen at this border: integer sequences become int8 buffers, a Python dict becomes a native
 * relabel mapping, and native masks and matrices become fresh numpy arrays, while the `labels`
 * property shows the object's own buffer. Both ways of building labels from Python data, the
 * constructor and `from_dict`, flush Python's stdout before they construct the native object. The
 * mapping and flush helpers sit outside the anonymous namespace, so other binding code can link to
 * them.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "bindings/arrays.hpp"
#include "bindings/bindings.hpp"
#include "bindings/labels_python.hpp"
#include "bindings/sequences.hpp"
#include "labels/labels.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* class_doc = R"(Per-scan class labels (int8; -1 = unlabeled) together with their names.

Label 0 is always named 'healthy'.  The class constants ``LABEL_UNLABELED`` (-1),
``LABEL_NAME_UNLABELED`` ('unlabeled'), ``LABEL_HEALTHY`` (0) and
``LABEL_NAME_HEALTHY`` ('healthy') are available on the class.)";

constexpr const char* init_doc = R"(Create labels from an array of int8 class ids and an optional list of label names.

Parameters
----------
labels : array_like of int
    One int8 class id per signal; -1 marks unlabeled and 0 is reserved for 'healthy'.
label_names : list of str
    Name of each label value by index.  ``label_names[0]`` is always 'healthy'.)";

constexpr const char* name_to_value_doc = R"(Resolve a label name (case-insensitive) to its integer label value.

The reserved names 'unlabeled' and 'healthy' map to -1 and 0.  Generated names
of the form 'label<int>' are resolved for positive values that appear in the
data.  Names that match nothing return -1.)";

constexpr const char* to_binary_doc = R"(Convert the labels to binary classification labels.

Signals matching ``positive_label`` (by value, or by name, case-insensitive)
become 1; healthy (0) signals become 0; unlabeled (-1) signals stay -1; every
other value maps to 0.

Returns
-------
numpy.ndarray
    int8 array of the same length as the labels.)";

constexpr const char* class_distribution_doc = R"(Count the number of signals in each class.

Returns
-------
dict[str, int]
    Each label name mapped to its count; unlabeled signals are reported under
    the key 'unlabeled'.)";

constexpr const char* clean_labels_doc = R"(Compact the label space in place so label values are consecutive integers starting from 0.

Label -1 is left unchanged and label 0 stays at index 0 of ``label_names``.
Every other value that occurs is remapped to 1, 2, 3, ... in ascending order,
carrying over its name; names that never occur are dropped.)";

constexpr const char* relabel_doc = R"(Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).

Parameters
----------
mapping : dict
    Old label value or name to new value or name.

Raises
------
KeyError
    If a mapping key is a name that is not registered.)";

constexpr const char* merge_labels_doc = R"(Merge a list of label objects into a single one.

Parameters
----------
instances : sequence of VEKLabels
    Two or more instances to merge; none of them is modified.

Returns
-------
VEKLabels
    A new instance with the concatenated labels, remapped so that classes
    sharing a name (case-insensitive) share a value.)";

constexpr const char* to_dict_doc = R"(Serialize the labels to a dict.

Returns
-------
dict
    ``{'labels': list, 'label_names': list}``.)";

// Builds Python ints one by one, so `to_dict` returns a plain list, which is also the type
// `from_dict` looks for; a numpy array would fail its list check.
template <class T>
nb::list list_of(const buffer<T>& values) {
    nb::list out;
    for (T v : values) out.append(nb::int_(v));
    return out;
}

}  // namespace

// Converts keys and values independently, so a mapping may mix both kinds: {1: 'a', 'b': 2} gives
// an integer key with a string value and a string key with an integer value. Names are not looked
// up here; that is left to relabel.
vek_labels::relabel_mapping relabel_mapping_from_python(nb::dict mapping) {
    auto ref = [](nb::handle h) -> vek_labels::label_ref {
        // PyLong_Check also accepts subclasses of int, so True counts as 1. numpy integer scalars
        // are no such subclass and end in the bad_cast below.
        if (PyLong_Check(h.ptr())) return nb::cast<std::int64_t>(h);
        if (PyUnicode_Check(h.ptr())) return nb::cast<std::string>(h);
        throw std::bad_cast();
    };
    vek_labels::relabel_mapping native;
    // A key 1 is stored as an integer and a key '1' as a string, so the text of a number is
    // treated as a name.
    for (auto [key, value] : mapping) native.insert_or_assign(ref(key), ref(value));
    return native;
}

// Python buffers its stdout apart from the native streams. Flushing it first lets text printed
// earlier from Python come out ahead of whatever the construction itself writes.
void flush_python_stdout_before_warning(const std::vector<std::string>& names) {
    // Names that need no rewriting leave here, so the ordinary construction costs no call into
    // Python.
    if (!vek_labels::rewrites_first_name(names)) return;
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    // sys.stdout can be missing or None, for example in a windowed Windows process without a
    // console; there is nothing to flush then.
    if (!out || out == Py_None) return;
    // A successful call returns a new reference that has to be dropped. A failed one leaves a
    // Python error set, which would surface later at an unrelated call if it were not cleared.
    PyObject* r = PyObject_CallMethod(out, "flush", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();  // a stream that cannot flush must not fail the construction
}

void bind_labels(nb::module_& m) {
    // Lambdas returning `int(...)` widen int8 results before nanobind converts them. `_mask` is
    // registered twice and the argument's type picks the overload: an int selects by value, a str
    // by name. Methods that hand out matrices or masks wrap a result made for that call, so
    // changing the array does not change the labels.
    nb::class_<vek_labels>(m, "VEKLabels", class_doc)
        .def(nb::init<>())
        .def(
            "__init__",
            [](vek_labels* self, int_sequence<std::int8_t> labels, std::vector<std::string> label_names) {
                // Has to come before the construction, both for the order of the output and
                // because the next line moves the names away.
                flush_python_stdout_before_warning(label_names);
                // nanobind passes `self` as raw storage for the object, so it must be constructed
                // in place; an assignment would run on an object that does not exist yet.
                new (self) vek_labels(std::move(labels.values), std::move(label_names));
            },
            "labels"_a, "label_names"_a = std::vector<std::string>{},
            nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                    "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
            init_doc)
        .def_prop_ro(
            "labels",
            [](nb::handle self) {
                // The property takes the Python handle instead of a C++ reference because the
                // array below needs the owning Python object too.
                vek_labels& l = nb::cast<vek_labels&>(self);
                // No copy is made here: the array is built on the object's own buffer. Storage and
                // `self` go along as owners, since a bare pointer would dangle once the labels
                // were collected.
                return view_array(l.labels.data(), {l.labels.size()}, l.labels.storage(), self);
            },
            nb::rv_policy::automatic, "The per-scan label values as an int8 array.")
        .def_prop_ro("label_names", [](const vek_labels& l) { return l.label_names; },
                     "The list of class label names.")
        .def("__len__", &vek_labels::size, "Number of labels.")
        .def("__getitem__", [](const vek_labels& l, std::int64_t i) { return int(l.at(i)); }, "i"_a,
             "Label value at index ``i`` (negative indices count from the end).")
        .def("label_name", &vek_labels::label_name, "index"_a, "Name of the label of the scan at ``index``.")
        .def("label_name_val", &vek_labels::label_name_of_value, "label_value"_a,
             "Name of the given numeric label value.")
        .def("name_to_value", [](const vek_labels& l, const std::string& name) { return int(l.name_to_value(name)); },
             "name"_a, name_to_value_doc)
        .def("has_name", &vek_labels::has_name, "name"_a,
             "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the "
             "reserved names 'healthy' and 'unlabeled'.")
        .def("is_labeled", &vek_labels::is_labeled, "Whether any label is not unlabeled (-1).")
        .def("max_label", [](const vek_labels& l) { return int(l.max_label()); },
             "Largest numeric label value present.")
        .def_prop_ro("num_classes", &vek_labels::num_classes,
                     "Number of distinct labeled classes (excludes unlabeled).")
        .def_prop_ro("unique_labels", &vek_labels::unique_labels, "The distinct numeric label values present.")
        .def("verify_integrity", &vek_labels::verify_integrity, "Raise if the labels are inconsistent with their names.")
        .def("_healthy_mask", [](const vek_labels& l) { return fresh_array(l.healthy_mask()); },
             nb::sig("def _healthy_mask(self) -> object"))
        .def("_labeled_mask", [](const vek_labels& l) { return fresh_array(l.labeled_mask()); },
             nb::sig("def _labeled_mask(self) -> object"))
        .def("_unlabeled_mask", [](const vek_labels& l) { return fresh_array(l.unlabeled_mask()); },
             nb::sig("def _unlabeled_mask(self) -> object"))
        .def("_mask", [](const vek_labels& l, std::int8_t value) { return fresh_array(l.mask(value)); },
             nb::sig("def _mask(self, value: int, /) -> object"))
        .def("_mask", [](const vek_labels& l, const std::string& name) { return fresh_array(l.mask(name)); },
             nb::sig("def _mask(self, name: str, /) -> object"))
        .def("to_binary",
             [](const vek_labels& l, const vek_labels::positive_label& positive) {
                 // `positive` is a native variant that nanobind fills from either an int or a str,
                 // so one binding serves both forms.
                 return fresh_array(l.to_binary(positive));
             },
             "positive_label"_a,
             nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
             to_binary_doc)
        .def("class_distribution", &vek_labels::class_distribution, class_distribution_doc)
        .def("to_one_hot", [](const vek_labels& l) { return fresh_array(l.to_one_hot()); },
             nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
             "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
        .def("clean_labels", &vek_labels::clean_labels, clean_labels_doc)
        .def(
            "relabel",
            [](vek_labels& l, nb::dict mapping) {
                // Converted outside the try block and before the labels are touched: a key or
                // value of an unsupported type leaves them unchanged, and its error is not turned
                // into a KeyError.
                const vek_labels::relabel_mapping native = relabel_mapping_from_python(mapping);
                try {
                    l.relabel(native);
                } catch (const std::out_of_range& e) {
                    // nanobind would translate std::out_of_range to IndexError; a name missing
                    // from a mapping should reach Python as the KeyError the docstring promises.
                    throw nb::key_error(e.what());
                }
            },
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc)
        .def("merge", &vek_labels::merge, nb::sig("def merge(self, other: VEKLabels, /) -> VEKLabels"),
             "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep "
             "the same value in the result.")
        .def("copy", &vek_labels::copy, "Return a deep copy of the labels.")
        .def(
            "take",
            [](const vek_labels& l, const int_sequence<std::size_t>& indices) {
                // Passes a view of the converted indices, which live in the argument until the
                // call returns.
                return l.take({indices.values.data(), indices.values.size()});
            },
            nb::sig("def take(self, indices: collections.abc.Sequence[int], /) -> VEKLabels"),
            "Return the labels at the given scan indices.")
        .def_static("create_unlabeled", &vek_labels::create_unlabeled, "num_signals"_a,
                    "Create ``num_signals`` unlabeled (-1) labels.")
        .def(
            "to_dict",
            [](const vek_labels& l) {
                nb::dict d;
                d["labels"] = list_of(l.labels);
                d["label_names"] = l.label_names;
                return d;
            },
            nb::sig("def to_dict(self) -> dict[str, object]"), to_dict_doc)
        .def_static(
            "from_dict",
            [](nb::handle data) {
                // The argument is declared with `.none()`, so None gets as far as this check and
                // is refused like any other value that is not a dict.
                if (!PyDict_Check(data.ptr())) throw std::bad_cast();
                nb::dict d = nb::borrow<nb::dict>(data);
                // Stands in when the dict has no usable names, so {'labels': [0, 0]} is built with
                // 'healthy' as its single name.
                std::vector<std::string> names{std::string(vek_labels::LABEL_NAME_HEALTHY)};
                // Only a real list is taken. A tuple under this key is treated like a missing key
                // and the default above stays.
                if (d.contains("label_names") && PyList_Check(d["label_names"].ptr()))
                    names = nb::cast<std::vector<std::string>>(d["label_names"]);
                // Stays empty when `labels` is missing or not a list, which gives a label set of
                // length 0.
                buffer<std::int8_t> values;
                if (d.contains("labels") && PyList_Check(d["labels"].ptr())) {
                    // Each element must fit int8, so a value such as 200 makes the cast throw
                    // instead of wrapping around.
                    const auto v = nb::cast<std::vector<std::int8_t>>(d["labels"]);
                    values = buffer<std::int8_t>::copy_of(v.data(), v.size());
                }
                // As in the constructor, the flush comes first, while `names` still holds its
                // strings.
                flush_python_stdout_before_warning(names);
                return vek_labels(std::move(values), std::move(names));
            },
            "data"_a.none(), nb::sig("def from_dict(data: dict[str, object]) -> VEKLabels"),
            "Recreate labels from a ``to_dict`` dict.");

    // The vector caster copies each Python object into `instances`, so the merge works on copies
    // and cannot alter the caller's labels.
    m.def(
        "merge_labels",
        [](const std::vector<vek_labels>& instances) { return merge_labels(instances); }, "instances"_a,
        merge_labels_doc);
}

}  // namespace vekbase::bindings
