/* list_cameras: the smallest host program for usb_cam. Finds the cameras, prints what each one
 * reports and, given a directory, downloads one image from each into it.
 *
 * Build against the installed library with CMake (see CMakeLists.txt here), or with pkg-config:
 *   cc list_cameras.c $(pkg-config --cflags --libs usb_cam) -o list_cameras
 */
#include <stdio.h>

#include <usb_cam.h>

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : NULL;
    int slots[5] = {0};
    int count;
    int i;

    if (usb_cam_func_init() != 0) {
        fprintf(stderr, "usb_cam: cannot start USB\n");
        return 1;
    }
    count = usb_cam_scan_devices(slots);
    printf("%d camera(s) found\n", count);

    for (i = 0; i < count; ++i) {
        char model[USB_CAM_NAME_SIZE] = "";
        char version[USB_CAM_NAME_SIZE] = "";
        int images = 0;
        usb_cam_get_model(slots[i], model);
        usb_cam_get_dev_ver(slots[i], version);
        if (usb_cam_get_img_cnt(slots[i], &images) != 0) {
            fprintf(stderr, "slot %d does not answer\n", slots[i]);
            continue;
        }
        printf("slot %d: %s, firmware %s, %d images\n", slots[i], model, version, images);

        if (dir != NULL && images > 0) {
            char name[USB_CAM_NAME_SIZE] = "";
            /* The result is the bytes received; 0 or less means nothing was written. */
            if (usb_cam_get_img_file(slots[i], dir, name) > 0) {
                printf("  saved %s\n", name);
            } else {
                fprintf(stderr, "  slot %d: download failed\n", slots[i]);
            }
        }
    }

    usb_cam_func_exit();
    return 0;
}
