#include "bindings/bindings.hpp"

// The shared registry domain ("numpy") is set by the build (NB_DOMAIN).
NB_MODULE(_vekbase, m) {
    m.doc() = "vekbase: C++ (libvekbase) backend for VEK data processing";
    vekbase::bindings::bind_header(m);
    vekbase::bindings::bind_labels(m);
    vekbase::bindings::bind_scan(m);
    vekbase::bindings::bind_dataset(m);
    vekbase::bindings::bind_preprocessing(m);
    vekbase::bindings::bind_utils(m);
    vekbase::bindings::bind_io(m);
}
