// A breach the layering check must find: library code reaching for the tests' accessor.
int seq() {
    return usb_cam::LibraryTestAccess::img_seq();
}
