#include "bindings/bindings.hpp"

// The shared registry domain ("numpy") is set by the build (NB_DOMAIN).
NB_MODULE(_vekbase, m) {
    // Objects still alive when the interpreter shuts down (held by a daemon
    // thread, or kept by a test framework until after its modules are gone) are
    // not leaks of ours, yet nanobind would list them on stderr after the
    // program has finished.  That objects let go of what they hold is tested
    // directly instead (tests/test_clean_exit.py).
    nanobind::set_leak_warnings(false);
    m.doc() = "vekbase: C++ (libvekbase) backend for VEK data processing";
    vekbase::bindings::bind_header(m);
    vekbase::bindings::bind_labels(m);
    vekbase::bindings::bind_scan(m);
    vekbase::bindings::bind_dataset(m);
    vekbase::bindings::bind_preprocessing(m);
    vekbase::bindings::bind_utils(m);
    vekbase::bindings::bind_io(m);
    vekbase::bindings::bind_parallel(m);
    vekbase::bindings::bind_gates(m);
    vekbase::bindings::bind_parts(m);
    vekbase::bindings::bind_relabel(m);
    vekbase::bindings::bind_filtfilt(m);
    vekbase::bindings::bind_files(m);
    vekbase::bindings::bind_streamed(m);
}
