// Python buffers as the library's byte spans.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace quarnix_python {

// The bytes of `data` (bytes, bytearray, a memoryview, an array), kept
// readable by `*view` until it goes. TypeError for a buffer whose bytes are
// not one run in order (a memoryview with a step).
inline std::string_view contiguous_bytes(const pybind11::buffer& data,
                                         pybind11::buffer_info* view) {
    *view = data.request();
    pybind11::ssize_t stride = view->itemsize;
    for (pybind11::ssize_t d = view->ndim; d-- > 0;) {
        if (view->shape[d] > 1 && view->strides[d] != stride)
            throw pybind11::type_error("the data must be a contiguous buffer");
        stride *= view->shape[d];
    }
    return {static_cast<const char*>(view->ptr), static_cast<size_t>(view->size * view->itemsize)};
}

}  // namespace quarnix_python
