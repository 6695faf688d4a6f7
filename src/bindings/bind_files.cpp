// Versions of files and the temporaries of writers, added to the `io` submodule
// after every specified registration: reads that say which version of a file
// they read, the conversion held to the versions its caller checked, writing
// bytes through a temporary, and the temporaries stopped writers left behind.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "bindings/convert_python.hpp"
#include "bindings/identity_python.hpp"
#include "scan/scan.hpp"
#include "storage/file_identity.hpp"
#include "storage/scan_file.hpp"
#include "storage/temporary_file.hpp"

namespace vekbase::bindings {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// A named temporary for Python's writers that open their file by name (the
/// export formats' libraries); closing it before commit removes it.
struct python_temporary {
    // Null after a successful commit or after closing, which is how the bound methods tell an open
    // temporary from a finished one. The Python object itself can outlive the file it stood for.
    std::unique_ptr<temporary_beside> temporary;

    // The `path` property and `commit` both go through this check, so using either after commit or
    // close raises a RuntimeError in Python instead of following a null pointer.
    temporary_beside& open() {
        if (!temporary) throw std::runtime_error("the temporary is closed");
        return *temporary;
    }
};

std::pair<vek_scan, identity_tuple> read_versioned(const std::string& path, bool lazy) {
    vek_scan s;
    file_identity identity;
    // One call fills both the scan and the identity, so the caller gets the identity that belongs
    // to this load and not one asked for separately, between which two steps the file could be
    // replaced.
    load_scan_from_file(path, lazy, s, &identity);
    // The scan is a named local inside a braced return, so without the move its contents would be
    // copied into the pair.
    return {std::move(s), as_tuple(identity)};
}

void convert_versions(const std::vector<std::string>& input_paths, const std::string& output_path, float pad_value,
                      std::optional<bool> unsupervised, const std::vector<identity_tuple>& expected,
                      const std::optional<nb::callable>& progress) {
    // The converter receives these identities by pointer, so the vector has to stay in this scope
    // until `convert_paths` returns. Order is kept: expected[i] becomes versions[i].
    std::vector<file_identity> versions;
    versions.reserve(expected.size());
    for (const identity_tuple& t : expected) versions.push_back(from_tuple(t));
    // The `true` asks for the provenance group, as `_convert` does; the last argument adds the
    // version check, which the plain conversions leave out.
    convert_paths(input_paths, output_path, pad_value, unsupervised, progress, true, &versions);
}

}  // namespace

// Adds to a submodule that must already exist: `bind_io` creates `io`, so it has to run first, or
// looking up the attribute below raises an error while the module is being imported.
void bind_files(nb::module_& m) {
    // Creates the Python type and registers the translation of a C++ `file_changed` into it. With
    // RuntimeError as its base, callers that catch RuntimeError also catch this one.
    nb::exception<file_changed> changed(m, "FileChangedError", PyExc_RuntimeError);
    changed.attr("__doc__") =
        "A file that is no longer the version a reader or writer started from: replaced (a label save, a "
        "re-export) or rewritten in between.  Refused rather than mixing what was read of one version with "
        "the other; the message names the file.";
    nb::module_ io = nb::borrow<nb::module_>(m.attr("io"));
    io.def("_read_h5vek_versioned", &read_versioned, "path"_a, "lazy"_a,
           "A .h5vek file read as VEKScan(path, mmap=lazy) reads it, and the identity of the version read: "
           "(scan, (device, inode, generation, size, modified_ns, changed_ns)).");
    io.def("_convert_h5vek_to_h5vekd_versions", &convert_versions, "input_paths"_a, "output_path"_a,
           "pad_value"_a, "unsupervised"_a.none(), "expected"_a, nb::kw_only(), "progress"_a.none() = nb::none(),
           "The conversion of ``_convert`` (with the provenance group), refusing (naming it) an input that is not "
           "the version of its identity in ``expected``, when it is first read or later.");
    // The text passed along names the descriptor, since no path is known here: for fd 7 it is
    // "file descriptor 7".
    io.def(
        "_file_identity",
        [](int fd) { return as_tuple(identity_of_descriptor(fd, "file descriptor " + std::to_string(fd))); }, "fd"_a,
        "The identity of the file open as descriptor ``fd``, as the readers report theirs.");
    io.def(
        "_write_file",
        [](const std::string& path, nb::bytes data) {
            // Points into the Python bytes object without copying. The parameter `data` holds a
            // reference until the lambda has returned, so the memory stays put during the write,
            // and taking the size explicitly keeps zero bytes inside the data.
            const std::string_view bytes(data.c_str(), data.size());
            // Lets other Python threads run during the write. From here to the end of the scope no
            // Python object may be touched, which is why the pointer and size are taken before
            // this line.
            nb::gil_scoped_release unlocked;
            write_bytes_replacing(path, "write_file", bytes);
        },
        "path"_a, "data"_a,
        "Write ``data`` to ``path`` through a temporary beside it: an existing file is replaced only by the "
        "complete new one, and a writer stopped midway leaves nothing behind.");
    nb::class_<python_temporary>(
        io, "_Temporary",
        "A hidden temporary beside ``target`` (``.<name>.<16 hex digits>.tmp``) for a writer that opens its file "
        "by name, locked for as long as this object is open, so that it is never taken for a stopped writer's: "
        "write the file at ``path``, then ``commit()`` renames it over ``target``; closing it before removes it.")
        .def(
            "__init__",
            [](python_temporary* self, const std::string& target) {
                // nanobind hands `__init__` raw memory, so the object is built in place. The
                // temporary is made first; if that throws, no `python_temporary` has been
                // constructed.
                new (self) python_temporary{std::make_unique<temporary_beside>(target, "write_file(" + target + ")",
                                                                               true)};
            },
            "target"_a)
        .def_prop_ro("path", [](python_temporary& t) { return t.open().path(); }, "The temporary's path.")
        .def(
            "commit",
            [](python_temporary& t) {
                // Commit comes before the reset: if it throws, the pointer is still set, and
                // `close` or `__exit__` can dispose of the temporary. Resetting first would leave
                // nothing to commit.
                t.open().commit();
                t.temporary.reset();
            },
            "Gives the written file the replaced file's permissions, syncs it and renames it over the target.")
        .def(
            "close", [](python_temporary& t) { t.temporary.reset(); },
            "Removes the temporary unless it was committed; closing twice does nothing.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __enter__(self) -> _Temporary"))
        .def(
            "__exit__", [](python_temporary& t, nb::handle, nb::handle, nb::handle) { t.temporary.reset(); },
            "type"_a.none(), "value"_a.none(), "traceback"_a.none());
    io.def(
        "_stale_temporaries",
        [](const std::string& folder) {
            // The lock is released only for the folder scan. The guard ends with the lambda, so
            // nanobind turns the returned vector into a Python list with the lock held again.
            nb::gil_scoped_release unlocked;
            return stale_temporaries(folder);
        },
        "folder"_a,
        "The temporaries in ``folder`` that writers stopped midway left behind (no live writer holds them); "
        "the next write into the folder removes them.");
}

}  // namespace vekbase::bindings
