/* list_cameras: the smallest host program for usb_cam. Finds the cameras, prints what each one
 * reports and, given a directory, downloads every image of each camera into a folder of its own
 * there (DIR/slot1, DIR/slot2, ...): cameras name their images alike (100IMAGE/PIC_0001.JPG on
 * each), so one folder for all would keep only the last camera's.
 *
 * Build against the installed library with CMake (see CMakeLists.txt here), or with pkg-config:
 *   cc list_cameras.c $(pkg-config --cflags --libs usb_cam) -o list_cameras
 * Try it without cameras: USB_CAM_VIRTUAL_CAMERAS=3 ./list_cameras photos
 */
#include <errno.h>
#include <stdio.h>
#ifdef _WIN32
#include <direct.h>
#define make_dir(path) _mkdir(path)
#else
#include <sys/stat.h>
#define make_dir(path) mkdir(path, 0777)
#endif

#include <usb_cam.h>

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : NULL;
    int slots[5] = {0};
    int count;
    int i;
    int status = 0;

    if (usb_cam_func_init() != 0) {
        fprintf(stderr, "usb_cam: cannot start USB\n");
        return 1;
    }
    count = usb_cam_scan_devices(slots);
    printf("%d camera(s) found\n", count);

    for (i = 0; i < count; ++i) {
        char model[USB_CAM_NAME_SIZE] = "";
        char version[USB_CAM_NAME_SIZE] = "";
        char folder[256];
        int images = 0;
        int n;
        usb_cam_get_model(slots[i], model);
        usb_cam_get_dev_ver(slots[i], version);
        if (usb_cam_get_img_cnt(slots[i], &images) != 0) {
            fprintf(stderr, "slot %d does not answer\n", slots[i]);
            status = 1;
            continue;
        }
        printf("slot %d: %s, firmware %s, %d images\n", slots[i], model, version, images);
        if (dir == NULL || images <= 0) {
            continue;
        }
        /* This camera's own folder. */
        snprintf(folder, sizeof folder, "%s/slot%d", dir, slots[i]);
        if ((make_dir(dir) != 0 && errno != EEXIST) || (make_dir(folder) != 0 && errno != EEXIST)) {
            perror(folder);
            status = 1;
            continue;
        }
        for (n = 0; n < images; ++n) {
            char name[USB_CAM_NAME_SIZE] = "";
            /* The result is the bytes received; 0 or less means nothing was written. */
            if (usb_cam_get_img_file(slots[i], folder, name) > 0) {
                printf("  saved %s into %s\n", name, folder);
            } else {
                fprintf(stderr, "  slot %d: download %d failed\n", slots[i], n + 1);
                status = 1;
                break;
            }
        }
    }

    usb_cam_func_exit();
    return status;
}
