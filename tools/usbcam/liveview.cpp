// liveview: frames from the cameras' preview streams. One camera's last frame, or a mosaic of
// several cameras' frames with slot labels, saved as BMP or PNG and rewritten every frame; or
// every frame streamed to standard output as MJPEG or BMP.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "picture.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

using Clock = std::chrono::steady_clock;

enum class Format { Bmp, Png, Jpeg };

bool ends_with(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) {
            return false;
        }
    }
    return true;
}

std::vector<unsigned char> encode(const Picture& p, Format f) {
    switch (f) {
        case Format::Png:
            return to_png(p);
        case Format::Jpeg:
            return to_jpeg(p, 85);
        case Format::Bmp:
            break;
    }
    return to_bmp(p);
}

std::string slot_words(const std::vector<int>& slots) {
    std::string s = slots.size() == 1 ? "slot " : "slots ";
    for (size_t i = 0; i < slots.size(); ++i) {
        s += (i == 0 ? "" : ",") + std::to_string(slots[i]);
    }
    return s;
}

}  // namespace

int cmd_liveview(Context& ctx, const Args& a) {
    const std::vector<int> slots = ctx.slots(a.slot);
    const bool stream = a.to_stdout;
    const bool to_stdout = stream || a.output == "-";
    if (!stream && a.output.empty()) {
        throw Failure(kExitUsage, "--output or --stdout is required");
    }
    if (to_stdout && ctx.json) {
        throw Failure(kExitUsage, "frames on standard output and --json exclude each other");
    }
    Format format = Format::Bmp;
    if (stream) {
        format = a.format == "bmp" ? Format::Bmp : Format::Jpeg;
    } else if (ends_with(a.output, ".png")) {
        format = Format::Png;
    } else if (a.output != "-" && !ends_with(a.output, ".bmp")) {
        throw Failure(kExitUsage, "-o " + a.output + ": the file must end in .bmp or .png");
    }
    const std::string output = to_stdout ? "-" : absolute_path(a.output);
    if (to_stdout) {
        binary_stream(STDOUT_FILENO);
    }
    // Fail before the camera is asked for anything when the result could not be kept.
    if (!to_stdout) {
        const std::string why = why_unwritable(output);
        if (!why.empty()) {
            throw Failure(kExitHostFile, "cannot write " + output + why);
        }
    }

    const bool several = slots.size() > 1;
    std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
    std::vector<Picture> last(slots.size());
    std::vector<int> delivered(slots.size(), 0);
    std::vector<unsigned char> written;  // the latest picture saved or sent
    int last_len = 0;                    // one camera: the length of its latest BMP frame in `bmp`
    int rounds_with_frame = 0;
    int asked = 0;
    std::string no_frame;  // the library's reason for the latest request that brought none
    StopOnCtrlC stop("\nstopping after this frame (Ctrl-C again to quit at once)\n");
    const auto started = Clock::now();
    const double period = a.fps ? 1.0 / *a.fps : 0.0;
    const bool live_line = ctx.tty && !to_stdout && a.frames > 1;
    for (; asked < a.frames && !StopOnCtrlC::requested(); ++asked) {
        if (period > 0) {
            std::this_thread::sleep_until(started +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(asked * period)));
        }
        bool any = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            int len = 0;
            const int r = usb_cam_get_liveview_frame(slots[i], bmp.data(), &len);
            if (r != 0) {
                const LibraryFailure f = library_failure(Api::LiveView, r);
                throw Failure(f.exit, "slot " + std::to_string(slots[i]) + ": " + f.message);
            }
            Picture p = len > 0 && static_cast<size_t>(len) <= bmp.size()
                            ? from_bmp(bmp.data(), static_cast<size_t>(len))
                            : Picture{};
            if (p.empty()) {
                no_frame = library_reason();
                continue;
            }
            ++delivered[i];
            last_len = len;
            last[i] = std::move(p);
            any = true;
        }
        if (!any) {
            continue;
        }
        ++rounds_with_frame;
        Picture shown;
        if (several) {
            std::vector<Tile> tiles;
            for (size_t i = 0; i < slots.size(); ++i) {
                tiles.push_back({slots[i], &last[i]});
            }
            shown = mosaic(tiles);
        }
        const Picture& picture = several ? shown : last[0];
        // A single camera's BMP frame is kept byte for byte as the library built it.
        written = !several && format == Format::Bmp
                      ? std::vector<unsigned char>(bmp.begin(), bmp.begin() + last_len)
                      : encode(picture, format);
        if (stream) {
            write_fd(STDOUT_FILENO, std::string(written.begin(), written.end()));
        } else if (!to_stdout && (a.frames > 1 || asked + 1 == a.frames)) {
            write_file_synced(output, written.data(), written.size());
        }
        if (live_line) {
            const double secs = std::chrono::duration<double>(Clock::now() - started).count();
            char line[160];
            std::snprintf(line, sizeof line, "%s: frame %d of %d, %.1f fps",
                          slot_words(slots).c_str(), asked + 1, a.frames,
                          secs > 0 ? rounds_with_frame / secs : 0.0);
            write_fd(STDOUT_FILENO, in_place(line, terminal_columns(STDOUT_FILENO)));
        }
    }
    if (live_line) {
        write_fd(STDOUT_FILENO, "\r\x1b[K");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool interrupted = asked < a.frames;
    if (rounds_with_frame == 0) {
        throw Failure(interrupted ? kExitInterrupted : kExitFailed,
                      with_reason(slot_words(slots) + ": no live-view frame arrived", no_frame));
    }
    if (a.output == "-") {
        write_fd(STDOUT_FILENO, std::string(written.begin(), written.end()));
    }
    int width = 0;
    int height = 0;
    if (several) {
        std::vector<Tile> tiles;
        for (size_t i = 0; i < slots.size(); ++i) {
            tiles.push_back({slots[i], &last[i]});
        }
        const Picture m = mosaic(tiles);
        width = m.width;
        height = m.height;
    } else {
        width = last[0].width;
        height = last[0].height;
    }
    const double fps = seconds > 0 ? rounds_with_frame / seconds : 0.0;
    char line[512];
    if (stream || a.output == "-") {
        std::snprintf(line, sizeof line,
                      "%s: %d %s of %dx%d in %.2f s (%.1f fps) to standard output",
                      slot_words(slots).c_str(), rounds_with_frame,
                      rounds_with_frame == 1 ? "frame" : "frames", width, height, seconds, fps);
        write_fd(STDERR_FILENO, std::string(line) + "\n");
    } else {
        std::snprintf(line, sizeof line,
                      "%s: %d %s%s of %dx%d in %.2f s (%.1f fps); %s saved to %s (%s)",
                      slot_words(slots).c_str(), rounds_with_frame,
                      rounds_with_frame == 1 ? "frame" : "frames", several ? ", a mosaic" : "",
                      width, height, seconds, fps, several ? "the last mosaic" : "last frame",
                      a.output.c_str(), human_bytes(written.size()).c_str());
        ctx.say(line);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        if (delivered[i] < asked) {
            ctx.fail(kExitFailed,
                     with_reason("slot " + std::to_string(slots[i]) + ": " +
                                     std::to_string(asked - delivered[i]) + " of " +
                                     std::to_string(asked) + " requests brought no frame",
                                 no_frame));
        }
    }
    Json cams = Json::array();
    for (size_t i = 0; i < slots.size(); ++i) {
        cams.push(Json::object()
                      .set("slot", slots[i])
                      .set("frames", delivered[i])
                      .set("width", last[i].width)
                      .set("height", last[i].height));
    }
    ctx.doc.set("slot", slots.front())
        .set("requested", a.frames)
        .set("frames", rounds_with_frame)
        .set("width", width)
        .set("height", height)
        .set("seconds", seconds)
        .set("fps", fps)
        .set("file", output)
        .set("format", format == Format::Png    ? "png"
                       : format == Format::Jpeg ? "mjpeg"
                                                : "bmp")
        .set("bytes", written.size())
        .set("cameras", cams)
        .set("interrupted", interrupted);
    if (interrupted) {
        ctx.fail(kExitInterrupted, "interrupted after " + std::to_string(asked) + " of " +
                                       std::to_string(a.frames) + " frames");
    }
    return ctx.status();
}

}  // namespace usbcam
