// A breach the layering check must find: code below src/api/ reaching for the process's library
// object instead of taking the one it is given.
int level() {
    return usb_cam::lib().log_level();
}
