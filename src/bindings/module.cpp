#include "bindings/bindings.hpp"

// The shared registry domain ("numpy") is set by the build (NB_DOMAIN).
NB_MODULE(_vekbase, m) {
#if !defined(VEKBASE_SANITIZE)
    // Objects still alive when the interpreter shuts down (held by a daemon
    // thread, or kept by another library until exit) are not leaks of ours, yet
    // nanobind would list them on stderr after the program has finished.  The
    // sanitizer build keeps the report, for finding reference-counting faults.
    nanobind::set_leak_warnings(false);
#endif
    m.doc() = "vekbase: C++ (libvekbase) backend for VEK data processing";
    vekbase::bindings::bind_header(m);
    vekbase::bindings::bind_labels(m);
    vekbase::bindings::bind_scan(m);
    vekbase::bindings::bind_dataset(m);
    vekbase::bindings::bind_preprocessing(m);
    vekbase::bindings::bind_utils(m);
    vekbase::bindings::bind_io(m);
}
