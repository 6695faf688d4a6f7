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
    nb::gil_scoped_release unlocked;
    return write_h5vek_labels(source, target, labels);
}

}  // namespace

void bind_relabel(nb::module_& m) {
    nb::module_ io = nb::borrow<nb::module_>(m.attr("io"));
    io.def("write_h5vek_labels", &write_labels, "source"_a, "target"_a, "veklabels"_a, write_labels_doc);
}

}  // namespace vekbase::bindings
