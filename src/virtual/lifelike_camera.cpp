#include "virtual/lifelike_camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "protocol/cmd_block.h"
#include "protocol/fw_header.h"
#include "virtual/capture_stamp.h"

namespace usb_cam {
namespace {

struct SampleImage {
    const unsigned char* bytes;
    size_t size;
};
#include "virtual/sample_images.inc"

bool is_jpeg(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

constexpr int kSampleCount = static_cast<int>(sizeof kSamples / sizeof kSamples[0]);

// The library's sample for `picture`, made once for every camera: a download queues it with no
// copy of its own.
const std::vector<uint8_t>& sample(int picture) {
    static const std::vector<std::vector<uint8_t>> samples = [] {
        std::vector<std::vector<uint8_t>> all;
        for (const SampleImage& s : kSamples) {
            all.emplace_back(s.bytes, s.bytes + s.size);
        }
        return all;
    }();
    return samples[static_cast<size_t>((picture - 1) % kSampleCount)];
}

std::string boot_log(int number) {
    char log[256];
    std::snprintf(log, sizeof log,
                  "[   0.000] %s boot, firmware %s\n[   0.184] sensor ready\n"
                  "[   1.020] usb: host link up, camera %d\n",
                  sim::kDemoModel, sim::demo_version(number), number);
    return log;
}

LifelikeOptions library_options(int number, const std::string& folder) {
    LifelikeOptions o;
    o.number = number;
    o.folder = folder;
    return o;
}

}  // namespace

LifelikeCamera::LifelikeCamera(int number, const std::string& folder)
    : LifelikeCamera(library_options(number, folder)) {}

LifelikeCamera::LifelikeCamera(LifelikeOptions options) : options_(std::move(options)) {
    // A demo camera keeps no copy of every byte it moved (the rig's cameras do, for their
    // tests): a pull of many images would otherwise hold them all. The requests stay recorded.
    set_recording(false);
    const int number = options_.number;
    sim::stock_demo_identity(*this, number);
    set_liveview_pattern(
        options_.liveview_width > 0 ? options_.liveview_width : 320 + 16 * (number - 1),
        options_.liveview_height);
    const std::string log = options_.log.empty() ? boot_log(number) : options_.log;
    set_log(std::vector<uint8_t>(log.begin(), log.end()));
    if (options_.folder.empty()) {
        for (int n = 1; n <= options_.images; ++n) {
            images_.push_back(image(n, ""));
        }
    } else {
        load_folder();
    }
    publish_counts();
}

LifelikeCamera::Image LifelikeCamera::image(int picture, std::string file) const {
    Image img;
    img.picture = picture;
    img.name = sim::demo_picture_name(picture, options_.restart_numbers);
    img.file = std::move(file);
    return img;
}

std::vector<uint8_t> LifelikeCamera::bytes_of(const Image& img) const {
    if (!img.file.empty()) {
        return read_bytes(img.file);
    }
    std::vector<uint8_t> bytes = options_.draw ? options_.draw(img.picture) : sample(img.picture);
    if (img.capture > 0) {
        bytes = sim::with_jpeg_comment(std::move(bytes),
                                       sim::capture_comment(img.slot, img.capture, img.taken));
    }
    return bytes;
}

// The folder's JPEG files in name order, each under a camera name of the usual form.
void LifelikeCamera::load_folder() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options_.folder, ec)) {
        if (entry.is_regular_file(ec) && is_jpeg(entry.path())) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    images_.clear();
    int picture = 0;
    for (const std::string& f : files) {
        images_.push_back(image(++picture, f));
    }
    if (next_ >= images_.size()) {
        next_ = 0;
    }
}

void LifelikeCamera::publish_counts() {
    sim::publish_demo_counts(*this, static_cast<int>(images_.size()));
}

// Successive downloads bring the images in order, then start over; with send_once, each once.
void LifelikeCamera::queue_next_image() {
    if (packages_left() > 0 || images_.empty() || (options_.send_once && sent_ >= images_.size())) {
        return;
    }
    const size_t i = options_.send_once ? sent_++ : next_ % images_.size();
    next_ = (i + 1) % images_.size();
    const Image& img = images_[i];
    if (img.file.empty() && !options_.draw && img.capture == 0) {
        push_package(img.name, sample(img.picture));  // a sample as it is: no copy first
    } else {
        push_package(img.name, bytes_of(img));
    }
}

// Every picture taken is a file of its own: the next picture (or the folder's newest) with a
// comment naming this camera, the capture and the time. Apart from a folder's, the comment is
// written when the picture is downloaded: a capture itself costs the camera next to nothing, as
// the spread of a trigger across cameras would otherwise show.
void LifelikeCamera::capture() {
    // The next number after the newest picture on the card (the stock is in picture order): after
    // a clean the count alone would name the new picture as one still there.
    const int picture = images_.empty() ? 1 : images_.back().picture + 1;
    const auto now = std::chrono::system_clock::now();
    ++captures_;
    if (options_.folder.empty()) {
        Image img = image(picture, "");
        img.slot = slot_number();
        img.capture = captures_;
        img.taken = now;
        images_.push_back(std::move(img));
    } else if (!images_.empty()) {
        const std::string comment = sim::capture_comment(slot_number(), captures_, now);
        // A copy of the newest picture in the folder, under the next free name.
        std::error_code ec;
        const Image* newest = &images_.front();
        for (const Image& i : images_) {
            if (std::filesystem::last_write_time(i.file, ec) >
                std::filesystem::last_write_time(newest->file, ec)) {
                newest = &i;
            }
        }
        char name[32];
        int n = picture;
        std::filesystem::path target;
        do {
            std::snprintf(name, sizeof name, "PIC_%04d.JPG", n++);
            target = std::filesystem::path(options_.folder) / name;
        } while (std::filesystem::exists(target, ec));
        const std::vector<uint8_t> taken =
            sim::with_jpeg_comment(read_bytes(newest->file), comment);
        std::ofstream(target, std::ios::binary)
            .write(reinterpret_cast<const char*>(taken.data()),
                   static_cast<std::streamsize>(taken.size()));
        load_folder();
    }
    publish_counts();
}

void LifelikeCamera::press_button() {
    std::lock_guard<std::mutex> lock(mu_);
    capture();
}

// Clean with a count in the payload removes that many pictures from the 1-based index in its
// first word; a value names one picture; neither removes them all.
void LifelikeCamera::clean(int value, const unsigned char* payload) {
    const int idx = get_le32s(payload);
    const int cnt = get_le32s(payload + 4);
    const int n = static_cast<int>(images_.size());
    int from = 0;
    int to = n;
    if (cnt > 0) {
        from = std::clamp(idx - 1, 0, n);
        to = std::clamp(from + cnt, from, n);
    } else if (value > 0) {
        from = std::min(value - 1, n);
        to = std::min(value, n);
    }
    if (!options_.folder.empty()) {
        std::error_code ec;
        for (int i = from; i < to; ++i) {
            std::filesystem::remove(images_[static_cast<size_t>(i)].file, ec);
        }
        load_folder();
    } else {
        images_.erase(images_.begin() + from, images_.begin() + to);
        next_ = 0;
    }
    sent_ = std::min(sent_, images_.size());
    publish_counts();
}

// A complete push of a firmware file of this model: the camera runs its version from now on.
void LifelikeCamera::after_push() {
    if (options_.adopts_firmware) {
        const std::vector<sim::FilePush> all = pushes();
        if (!all.empty()) {
            const sim::FilePush& p = all.back();
            if (p.complete && p.data.size() >= static_cast<size_t>(FW_HEADER_SIZE)) {
                const FwHeader hdr = fw_header_parse(p.data.data());
                if (std::strcmp(hdr.fw_model, kModel) == 0 && hdr.fw_version[0] != '\0') {
                    set_version(hdr.fw_version);
                }
            }
        }
    }
    if (!options_.keep_pushes) {
        // Each push would stay in memory, and be copied at the next.
        clear_pushes();
    }
}

sim::XferResult LifelikeCamera::bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool was_pushing = in_push();
    CmdBlock req;
    const bool block = !was_pushing && len == static_cast<size_t>(CMD_BLOCK_SIZE) &&
                       get_le32(data) == CMD_HEAD_MAGIC;
    if (block) {
        req = CmdBlock::decode(data);
        if (req.command == CMD_GET_IMG_PACKAGE) {
            queue_next_image();
        }
    }
    const sim::XferResult r = VirtualCamera::bulk_out(endpoint, data, len);
    if (r.status != sim::XferStatus::Ok) {
        return r;
    }
    if (block && req.direction == CMD_DIR_SET) {
        if (req.command == CMD_SET_CAPTURE) {
            capture();
        } else if (options_.obeys_clean && req.command == CMD_SET_CLEAN_IMG) {
            clean(req.value, req.payload);
        } else if (options_.obeys_clean && req.command == CMD_SET_FORMAT_CARD) {
            // A formatted card holds nothing: every image goes, a folder's files too.
            const unsigned char everything[CMD_PAYLOAD_SIZE] = {};
            clean(0, everything);
        }
    }
    if (was_pushing && !in_push()) {
        after_push();
    }
    return r;
}

}  // namespace usb_cam
