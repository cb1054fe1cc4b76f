// liveview: frames from a camera's preview stream, the last one saved as a BMP file.
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

int32_t le32_at(const std::vector<unsigned char>& b, size_t off) {
    return static_cast<int32_t>(
        static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
        static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24);
}

}  // namespace

int cmd_liveview(Context& ctx, const Args& a) {
    const int slot = ctx.slots(a.slot).front();
    // Fail before the camera is asked for anything when the result could not be kept.
    const std::string why = why_unwritable(a.output);
    if (!why.empty()) {
        throw Failure(kExitHostFile, "cannot write " + a.output + why);
    }

    std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
    std::vector<unsigned char> last;
    int delivered = 0;
    int asked = 0;
    std::string no_frame;  // the library's reason for the latest request that brought none
    StopOnCtrlC stop("\nstopping after this frame (Ctrl-C again to quit at once)\n");
    const auto started = std::chrono::steady_clock::now();
    for (; asked < a.frames && !StopOnCtrlC::requested(); ++asked) {
        int len = 0;
        const int r = usb_cam_get_liveview_frame(slot, bmp.data(), &len);
        if (r != 0) {
            const LibraryFailure f = library_failure(Api::LiveView, r);
            throw Failure(f.exit, "slot " + std::to_string(slot) + ": " + f.message);
        }
        if (len > 0 && static_cast<size_t>(len) <= bmp.size()) {
            ++delivered;
            last.assign(bmp.begin(), bmp.begin() + len);
        } else {
            no_frame = library_reason();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool interrupted = asked < a.frames;
    if (delivered == 0) {
        throw Failure(
            interrupted ? kExitInterrupted : kExitFailed,
            with_reason("slot " + std::to_string(slot) + ": no live-view frame arrived", no_frame));
    }
    write_host_file(a.output, last.data(), last.size());

    const int width = last.size() >= 26 ? le32_at(last, 18) : 0;
    const int height = last.size() >= 26 ? le32_at(last, 22) : 0;
    const double fps = seconds > 0 ? delivered / seconds : 0.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "slot %d: %d %s of %dx%d in %.2f s (%.1f fps); last frame saved to %s (%s)", slot,
                  delivered, delivered == 1 ? "frame" : "frames", width, height, seconds, fps,
                  a.output.c_str(), human_bytes(last.size()).c_str());
    ctx.say(line);
    if (delivered < asked) {
        ctx.fail(kExitFailed, with_reason("slot " + std::to_string(slot) + ": " +
                                              std::to_string(asked - delivered) + " of " +
                                              std::to_string(asked) + " requests brought no frame",
                                          no_frame));
    }
    ctx.doc.set("slot", slot)
        .set("requested", a.frames)
        .set("frames", delivered)
        .set("width", width)
        .set("height", height)
        .set("seconds", seconds)
        .set("fps", fps)
        .set("file", a.output)
        .set("bytes", last.size())
        .set("interrupted", interrupted);
    if (interrupted) {
        ctx.fail(kExitInterrupted, "interrupted after " + std::to_string(asked) + " of " +
                                       std::to_string(a.frames) + " frames");
    }
    return ctx.status();
}

}  // namespace usbcam
