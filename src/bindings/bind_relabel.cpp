// Writing a scan file's labels anew, added to the `io` submodule after every
// specified registration.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "labels/labels.hpp"
#include "storage/relabel.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* write_labels_doc = R"(Write a .h5vek file as another with new labels, its samples copied as stored.

``target`` (which may be ``source`` itself) is replaced only once the new
file is complete.  Header, samples and start indices are those of ``source``
as :func:`write_h5vek` would write them; the labels and their names are
``veklabels``, one value per signal, checked by ``verify_integrity``.  When
``source`` stores its samples as :func:`write_h5vek` does (int8 chunks of
whole rows, deflated), the chunks are copied as they are, never inflated or
compressed again, so the file is written about as fast as it is copied; other
layouts are read and written anew.  The interpreter lock is released while the
files are read and written.

Returns
-------
bool
    True when the chunks of the samples were copied as stored.)";

bool write_labels(const std::string& source, const std::string& target, const vek_labels& veklabels) {
    // A copy taken while the interpreter lock is held: the caller's label set
    // may change under another Python thread once it is released.
    const vek_labels labels = veklabels;
    // From here to the return no Python object may be touched. The paths are C++ strings and the
    // labels a local copy, so nothing needs the interpreter. `unlocked` is declared after `labels`
    // and so is destroyed first: the lock is held again by the time the copy is freed.
    nb::gil_scoped_release unlocked;
    return write_h5vek_labels(source, target, labels);
}

bool write_labels_if(const std::string& source, const std::string& target, const vek_labels& veklabels,
                     const vek_labels& expected) {
    // Both label sets belong to Python objects, so both are copied under the lock for the same
    // reason as in write_labels.
    const vek_labels labels = veklabels, before = expected;
    nb::gil_scoped_release unlocked;
    // The pointer makes the write conditional; write_labels leaves it out and writes whatever
    // labels the source holds. `before` is a local that outlives the call, so the pointer stays
    // valid throughout.
    return write_h5vek_labels(source, target, labels, &before);
}

}  // namespace

void bind_relabel(nb::module_& m) {
    // `io` must already exist on the module, as a missing attribute throws here.
    nb::module_ io = nb::borrow<nb::module_>(m.attr("io"));
    io.def("write_h5vek_labels", &write_labels, "source"_a, "target"_a, "veklabels"_a, write_labels_doc);
    io.def("_write_h5vek_labels_if", &write_labels_if, "source"_a, "target"_a, "veklabels"_a, "expected"_a,
           "write_h5vek_labels, only while ``source`` holds the labels ``expected`` (those its caller read and "
           "changed): else FileChangedError and nothing is written.  Such writes of one folder run one at a "
           "time, so two never both replace the same version.");
}

}  // namespace vekbase::bindings
